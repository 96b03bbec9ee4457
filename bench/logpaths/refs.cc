// References for run.py, on the same file the agent reads:
//
//   logpaths_refs gen combined|json PATH BYTES   write ~200-byte access-log
//                                                lines (combined format, or
//                                                the same records as JSON)
//   logpaths_refs expression       print the combined-log expression
//   logpaths_refs read PATH        read(2) in 1 MiB blocks, lines counted
//   logpaths_refs re2 PATH         RE2::PartialMatch with every capture of
//                                  the combined-log expression, per line
//   logpaths_refs simdjson PATH    simdjson's DOM parse of each line, every
//                                  field visited
//
// Each measure prints one JSON object: cpu_s (user + system of the process),
// wall_s, bytes, lines and matched. The caller pins the process.
#include <fcntl.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/access_log.h"

namespace {

// Writes a synthetic access log, or times one way of going through such a file, one command per
// process. The measuring commands share ForEachLine, which owns the descriptor and the buffer and
// hands out each line as a view, so they differ in their setup and callback. Their counters live
// in main, and the JSON result is printed after a pass that returned 0. gen and expression return
// before the clock starts.
const char* const kCombined = quarnel::benchutil::kCombinedRegex;

constexpr size_t kBlock = 1 << 20;

// Sums seconds and microseconds apart, so no carry is needed: 1 s 600000 us user plus 0 s 700000
// us system gives 1 + 1.3 = 2.3. It counts from process start, so it includes work done before the
// wall clock starts.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

unsigned Next(std::mt19937& rng, unsigned n) { return static_cast<unsigned>(rng() % n); }

int Generate(const std::string& kind, const char* path, long long bytes) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  // The fixed seed lets one build write the same file again for the same arguments.
  std::mt19937 rng(42);
  const auto& methods = quarnel::benchutil::kAccessLogMethods;
  const auto& paths = quarnel::benchutil::kAccessLogPaths;
  const auto& agents = quarnel::benchutil::kAccessLogAgents;
  const bool json = kind == "json";
  long long written = 0;
  char line[1024];
  // The last line is written whole, so the file can pass the limit by part of a line; a limit of 0
  // leaves it empty.
  while (written < bytes) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", Next(rng, 256), Next(rng, 256), Next(rng, 256), Next(rng, 256));
    char time[40];
    std::snprintf(time, sizeof time, "18/Dec/2026:10:%02u:%02u +0000", 10 + Next(rng, 50), 10 + Next(rng, 50));
    // The moduli here and below are the table lengths relied on: at least 4 methods, 5 paths and 3
    // agents.
    const char* method = methods[rng() % 4];
    const char* p = paths[rng() % 5];
    unsigned status = 200 + 100 * Next(rng, 4);
    unsigned size = Next(rng, 50000);
    const char* agent = agents[rng() % 3];
    // JSON quotes status and size too, so the simdjson command's string read accepts them.
    int n = json ? std::snprintf(line, sizeof line,
                                 R"({"remote_addr":"%s","ident":"-","remote_user":"frank","time":"%s",)"
                                 R"("method":"%s","path":"%s","protocol":"HTTP/1.1","status":"%u","size":"%u",)"
                                 R"("referer":"https://example.com/start","user_agent":"%s"})"
                                 "\n",
                                 ip, time, method, p, status, size, agent)
                 : std::snprintf(line, sizeof line,
                                 "%s - frank [%s] \"%s %s HTTP/1.1\" %u %u \"https://example.com/start\" \"%s\"\n", ip,
                                 time, method, p, status, size, agent);
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    written += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// Calls fn on every line of the file (without its newline); the block keeps
// simdjson's padding readable after every line.
template <class Fn>
int ForEachLine(const char* path, long long* bytes, long long* lines, Fn fn) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  // Holds a carried partial line of up to kBlock bytes plus one full read; the padding lies beyond
  // both.
  std::vector<char> buf(2 * kBlock + simdjson::SIMDJSON_PADDING);
  size_t kept = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data() + kept, kBlock);
    if (n < 0) {
      std::perror("read");
      close(fd);
      return 1;
    }
    if (n == 0) break;
    *bytes += n;
    size_t end = kept + static_cast<size_t>(n);
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      size_t at = static_cast<const char*>(nl) - buf.data();
      // The view points into buf and holds only during the call, since the tail move and next read
      // overwrite it.
      fn(std::string_view(buf.data() + start, at - start));
      ++*lines;
      start = at + 1;
    }
    // Carries the unfinished line to the front: after "abc\nde", end is 6 and start 4, so "de"
    // moves to offset 0 and the next read lands at 2. The ranges may overlap, hence memmove.
    kept = end - start;
    std::memmove(buf.data(), buf.data() + start, kept);
  }
  // A last line without a newline still counts.
  if (kept > 0) {
    fn(std::string_view(buf.data(), kept));
    ++*lines;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc < 3 && std::string(argv[1]) != "expression")) {
    std::fprintf(stderr, "usage: %s expression | gen combined|json PATH BYTES | read|re2|simdjson PATH\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "expression") {
    std::printf("%s\n", kCombined);
    return 0;
  }
  if (cmd == "gen") {
    if (argc < 5) return 2;
    return Generate(argv[2], argv[3], std::atoll(argv[4]));
  }
  long long bytes = 0;
  long long lines = 0;
  long long matched = 0;
  auto start = std::chrono::steady_clock::now();
  // Stays 2 for an unknown command, which then exits without printing a result.
  int rc = 2;
  if (cmd == "read") {
    rc = ForEachLine(argv[2], &bytes, &lines, [&](std::string_view) { ++matched; });
  } else if (cmd == "re2") {
    RE2 re(kCombined);
    const int n = re.NumberOfCapturingGroups();
    // Sized once and never grown, because ptrs points into args and args into pieces.
    std::vector<re2::StringPiece> pieces(n);
    std::vector<RE2::Arg> args(n);
    std::vector<const RE2::Arg*> ptrs(n);
    for (int i = 0; i < n; ++i) {
      args[i] = &pieces[i];
      ptrs[i] = &args[i];
    }
    rc = ForEachLine(argv[2], &bytes, &lines, [&](std::string_view line) {
      if (RE2::PartialMatchN(re2::StringPiece(line.data(), line.size()), re, ptrs.data(), n)) ++matched;
    });
  } else if (cmd == "simdjson") {
    simdjson::dom::parser parser;
    size_t fields = 0;
    rc = ForEachLine(argv[2], &bytes, &lines, [&](std::string_view line) {
      simdjson::dom::element doc;
      // false tells simdjson not to copy the line for padding, which relies on ForEachLine's spare
      // bytes. Lines that fail to parse, such as empty ones, stay unmatched.
      if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return;
      simdjson::dom::object obj;
      if (doc.get(obj) != simdjson::SUCCESS) return;
      for (auto field : obj) {
        std::string_view v;
        if (field.value.get(v) == simdjson::SUCCESS) fields += field.key.size() + v.size();
      }
      ++matched;
    });
    if (fields == 0 && matched > 0) std::fprintf(stderr, "no fields read\n");
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) return rc;
  std::printf("{\"cpu_s\": %.3f, \"wall_s\": %.3f, \"bytes\": %lld, \"lines\": %lld, \"matched\": %lld}\n",
              CpuSeconds(), wall, bytes, lines, matched);
  return 0;
}
