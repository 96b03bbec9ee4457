// The log parsing benchmark's helper, driven by run.py:
//
//   logparsing_helper generate DIR BYTES   access.log and access.jsonl in DIR
//   logparsing_helper read FILE            read(2) of the file alone
//   logparsing_helper re2 FILE             + RE2::PartialMatch of every line,
//                                          every group captured
//   logparsing_helper simdjson FILE        + simdjson (on demand) of every line,
//                                          every member's value read
//   logparsing_helper sink                 a discarding OTLP/HTTP sink
//   logparsing_helper regex                the expression the regex path uses
//
// The baselines print "bytes=N lines=N matched=N cpu_s=X wall_s=X"; the
// file is read in 1 MiB blocks with read(2) and split at newlines, as the
// agent's file input does. The sink prints "endpoint=URL", then answers each
// line on its standard input with "records=N requests=N last_ns=T" (T: the
// CLOCK_MONOTONIC time the last request arrived) and ends at end of input.
#include <fcntl.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/logparsing/combined.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::logparsingbench {
namespace {

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One line of the combined log format, about 200 bytes, varied by `i`.
std::string CombinedLine(uint64_t i) {
  static const char* const kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  static const char* const kPaths[] = {"/index.html", "/api/v2/orders", "/static/app.3f9a1c.js", "/img/logo.png",
                                       "/search?q=node+agent&page=2"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                                        "curl/7.88.1 (x86_64-pc-linux-gnu) libcurl/7.88.1",
                                        "Mozilla/5.0 (Macintosh; Intel Mac OS X 13_5) Safari/605.1.15",
                                        "Go-http-client/1.1 (health probe)"};
  char buf[512];
  const int n = std::snprintf(
      buf, sizeof buf,
      "10.%u.%u.%u - %s [28/Dec/2026:%02u:%02u:%02u +0000] \"%s %s?id=%llu HTTP/1.1\" %u %u \"%s\" \"%s\"",
      static_cast<unsigned>(i % 250), static_cast<unsigned>(i / 250 % 250), static_cast<unsigned>(i / 62500 % 250),
      i % 3 == 0 ? "-" : "frank", static_cast<unsigned>(i / 3600 % 24), static_cast<unsigned>(i / 60 % 60),
      static_cast<unsigned>(i % 60), kMethods[i % 6], kPaths[i % 5],
      static_cast<unsigned long long>(i * 7919 % 1000003), i % 17 == 0 ? 404U : 200U,
      static_cast<unsigned>(100 + i * 37 % 90000),
      i % 4 == 0 ? "-" : "https://www.example.com/catalog/start.html?ref=newsletter", kAgents[i % 4]);
  return std::string(buf, static_cast<size_t>(n));
}

// RE2::PartialMatchN of the combined-log expression, every group captured
// into `g`.
struct CombinedMatcher {
  RE2 re{kCombinedRegex};
  std::vector<re2::StringPiece> g = std::vector<re2::StringPiece>(kCombinedGroups);
  std::vector<RE2::Arg> args = std::vector<RE2::Arg>(kCombinedGroups);
  std::vector<const RE2::Arg*> ptrs = std::vector<const RE2::Arg*>(kCombinedGroups);

  CombinedMatcher() {
    for (int i = 0; i < kCombinedGroups; ++i) {
      args[i] = &g[i];
      ptrs[i] = &args[i];
    }
  }
  CombinedMatcher(const CombinedMatcher&) = delete;
  CombinedMatcher& operator=(const CombinedMatcher&) = delete;
  bool Match(std::string_view line) {
    return RE2::PartialMatchN(re2::StringPiece(line.data(), line.size()), re, ptrs.data(), kCombinedGroups);
  }
};

// The same fields as a JSON object.
std::string JSONLine(const std::string& combined) {
  static CombinedMatcher m;
  if (!m.Match(combined)) std::abort();
  const std::vector<re2::StringPiece>& g = m.g;
  std::string out = "{";
  for (int i = 0; i < kCombinedGroups; ++i) {
    out += i == 0 ? "\"" : ",\"";
    out += kCombinedNames[i];
    out += "\":\"";
    for (char c : std::string_view(g[i].data(), g[i].size())) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

int Generate(const std::string& dir, uint64_t bytes) {
  FILE* log = std::fopen((dir + "/access.log").c_str(), "w");
  FILE* json = std::fopen((dir + "/access.jsonl").c_str(), "w");
  if (log == nullptr || json == nullptr) {
    std::perror("generate");
    return 1;
  }
  uint64_t written = 0;
  for (uint64_t i = 0; written < bytes; ++i) {
    std::string line = CombinedLine(i);
    std::string j = JSONLine(line);
    line += '\n';
    j += '\n';
    written += line.size();
    std::fwrite(line.data(), 1, line.size(), log);
    std::fwrite(j.data(), 1, j.size(), json);
  }
  return std::fclose(log) != 0 || std::fclose(json) != 0 ? 1 : 0;
}

// Calls `each(line)` for every line of the file; returns the bytes read.
template <typename F>
uint64_t ForEachLine(const std::string& path, F each) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<char> buf(1 << 20);
  size_t kept = 0;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + kept, buf.size() - kept);
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    const char* p = buf.data();
    const char* end = buf.data() + kept + static_cast<size_t>(n);
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      each(std::string_view(p, static_cast<size_t>(static_cast<const char*>(nl) - p)));
      p = static_cast<const char*>(nl) + 1;
    }
    kept = static_cast<size_t>(end - p);
    std::memmove(buf.data(), p, kept);
  }
  ::close(fd);
  return total;
}

int Baseline(const std::string& kind, const std::string& path) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CPUSeconds();
  uint64_t lines = 0;
  uint64_t matched = 0;
  uint64_t bytes = 0;
  if (kind == "read") {
    bytes = ForEachLine(path, [&](std::string_view) { ++lines; });
    matched = lines;
  } else if (kind == "re2") {
    CombinedMatcher m;
    bytes = ForEachLine(path, [&](std::string_view line) {
      ++lines;
      if (m.Match(line)) ++matched;
    });
  } else if (kind == "simdjson") {
    simdjson::ondemand::parser parser;
    std::string padded;
    bytes = ForEachLine(path, [&](std::string_view line) {
      ++lines;
      padded.assign(line);
      padded.append(simdjson::SIMDJSON_PADDING, '\0');
      auto doc = parser.iterate(padded.data(), line.size(), padded.size());
      simdjson::ondemand::object obj;
      if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
      size_t members = 0;
      for (auto field : obj) {
        std::string_view v;
        if (field.unescaped_key().error() != simdjson::SUCCESS || field.value().get_string().get(v)) return;
        ++members;
      }
      if (members == kCombinedGroups) ++matched;
    });
  } else {
    std::fprintf(stderr, "unknown baseline %s\n", kind.c_str());
    return 2;
  }
  const double cpu = CPUSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("bytes=%llu lines=%llu matched=%llu cpu_s=%.3f wall_s=%.3f\n", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(matched), cpu, wall);
  return matched == lines ? 0 : 1;
}

// Reads a varint at p (below end); nullptr when it runs past end.
const uint8_t* Varint(const uint8_t* p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7FU} << shift;
    if ((b & 0x80U) == 0) return p;
  }
  return nullptr;
}

// Calls each(field, payload) for every length-delimited field of a message.
template <typename F>
bool Fields(std::string_view msg, F each) {
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
  const auto* end = p + msg.size();
  while (p < end) {
    uint64_t key = 0;
    uint64_t len = 0;
    if ((p = Varint(p, end, key)) == nullptr) return false;
    switch (key & 7U) {
      case 0:
        if ((p = Varint(p, end, len)) == nullptr) return false;
        break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 2:
        if ((p = Varint(p, end, len)) == nullptr || len > static_cast<uint64_t>(end - p)) return false;
        each(key >> 3, std::string_view(reinterpret_cast<const char*>(p), len));
        p += len;
        break;
      default: return false;
    }
    if (p > end) return false;
  }
  return true;
}

// The log records of an ExportLogsServiceRequest (resource_logs 1,
// scope_logs 2, log_records 2).
uint64_t CountRecords(std::string_view body) {
  uint64_t n = 0;
  Fields(body, [&](uint64_t f, std::string_view rl) {
    if (f != 1) return;
    Fields(rl, [&](uint64_t f2, std::string_view sl) {
      if (f2 != 2) return;
      Fields(sl, [&](uint64_t f3, std::string_view) { n += f3 == 2 ? 1 : 0; });
    });
  });
  return n;
}

int Sink() {
  std::atomic<uint64_t> records{0};
  std::atomic<int64_t> last{0};
  e2e::OTLPSink sink({.responder =
                          [&](const e2e::SinkRequest& r) {
                            records.fetch_add(CountRecords(r.body));
                            last.store(std::chrono::steady_clock::now().time_since_epoch().count());
                            return e2e::SinkReply{};
                          },
                      .keep = true,
                      .retain = false,
                      .workers = 4});
  if (sink.Base().empty()) return 1;
  std::cout << "endpoint=" << sink.Base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << "records=" << records.load() << " requests=" << sink.Requests() << " last_ns=" << last.load()
              << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace quarnel::logparsingbench

int main(int argc, char** argv) {
  namespace b = quarnel::logparsingbench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "generate")
    return b::Generate(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  if (args.size() == 2 && args[0] != "generate") return b::Baseline(args[0], args[1]);
  if (args.size() == 1 && args[0] == "sink") return b::Sink();
  if (args.size() == 1 && args[0] == "regex") return std::puts(b::kCombinedRegex) < 0 ? 1 : 0;
  std::fprintf(stderr, "usage: logparsing_helper generate DIR BYTES | read|re2|simdjson FILE | sink | regex\n");
  return 2;
}
