// Tailing one file on one core: the file log receiver (file input, log
// emitter, conversion to log batches) into a consumer that discards the
// batches, over a generated file of ~200-byte Apache access-log lines.
//
// Reference, in the same run on the same file: reading it with read(2) in
// 1 MiB blocks, and a plain loop that splits those blocks into lines (the
// least any tailer has to do). The whole process is pinned to one CPU, so
// every task of the receiver shares that core.
//
//   tail/file_log:    start the receiver, wait until every line arrived.
//   tail/read:        read(2) of the whole file.
//   tail/read_split:  read(2) and cut every line out (memchr).
//
// Besides time, each reports the CPU time of the whole process per pass
// (counters user_s, sys_s and their sum cpu_s, from getrusage) and its peak
// resident set during the benchmark (peak_rss_MiB: VmHWM, reset before the
// benchmark through /proc/self/clear_refs; the process's lifetime peak
// where that reset is refused).
//
// QUARNEL_BENCH_FILE_MIB sets the file size (default 1024, i.e. 1 GiB); the
// file is made under /dev/shm (or TMPDIR when /dev/shm is missing), refused
// when the file system has not that much room, and removed at exit, also
// when the run is ended by SIGINT, SIGTERM or SIGHUP.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/internal/metadata/metadata.h"
#include "receiver/filelogreceiver/factory.h"

namespace quarnel::filelogreceiver {
namespace {

class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// The file and its directory as C strings, for the signal handler.
char g_path[512];
char g_dir[512];

void RemoveFile() {
  if (g_path[0] != '\0') ::unlink(g_path);
  if (g_dir[0] != '\0') ::rmdir(g_dir);
}

extern "C" void RemoveAndReraise(int sig) {
  RemoveFile();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Fixture {
  std::string dir;
  std::string path;
  std::string error;  // the file could not be made
  int64_t bytes = 0;
  int64_t lines = 0;

  Fixture() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    (void)sched_setaffinity(0, sizeof(set), &set);  // this thread; later threads inherit it

    int64_t mib = 1024;
    if (const char* env = std::getenv("QUARNEL_BENCH_FILE_MIB")) mib = std::max<int64_t>(1, std::atoll(env));
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                     : std::filesystem::temp_directory_path();
    const int64_t want = mib << 20;
    struct statvfs fs {};
    if (::statvfs(base.c_str(), &fs) == 0 &&
        static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < want + (64 << 20)) {
      error = "not enough room in " + base.string() + " for a " + std::to_string(mib) + " MiB file";
      return;
    }
    dir = (base / ("quarnel_tail_bench_" + std::to_string(getpid()))).string();
    path = dir + "/access.log";
    if (dir.size() >= sizeof g_dir || path.size() >= sizeof g_path) {
      error = "path too long: " + path;
      return;
    }
    std::filesystem::create_directories(dir);
    std::strcpy(g_dir, dir.c_str());
    std::strcpy(g_path, path.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, RemoveAndReraise);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string buf;
    for (int64_t i = 0; bytes < want && out; ++i) {
      buf.clear();
      buf += std::to_string(10 + i % 240) + "." + std::to_string(i % 200) + ".1." + std::to_string(i % 250);
      buf += " - frank [18/Dec/2026:03:00:00 +0000] \"GET /apache_pb.gif?id=" + std::to_string(i);
      buf += " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"\n";
      out << buf;
      bytes += static_cast<int64_t>(buf.size());
      ++lines;
    }
    out.close();
    if (!out) {
      error = "cannot write " + path;
      RemoveFile();
    }
  }
  ~Fixture() { RemoveFile(); }
};

Fixture& File() {
  static Fixture f;
  return f;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// The process's CPU time and resident-set peak over one benchmark.
class Usage {
 public:
  Usage() {
    // "5" resets the peak resident set (VmHWM) to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    ::getrusage(RUSAGE_SELF, &start_);
  }
  void Report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const double user = Seconds(end.ru_utime) - Seconds(start_.ru_utime);
    const double sys = Seconds(end.ru_stime) - Seconds(start_.ru_stime);
    state.counters["user_s"] = benchmark::Counter(user, benchmark::Counter::kAvgIterations);
    state.counters["sys_s"] = benchmark::Counter(sys, benchmark::Counter::kAvgIterations);
    state.counters["cpu_s"] = benchmark::Counter(user + sys, benchmark::Counter::kAvgIterations);
    double peak_kib = static_cast<double>(end.ru_maxrss);  // the lifetime peak, if VmHWM cannot be read
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atof(line.c_str() + 6);
    }
    state.counters["peak_rss_MiB"] = benchmark::Counter(peak_kib / 1024);
  }

 private:
  rusage start_{};
};

void Report(benchmark::State& state, int64_t bytes, int64_t lines, const Usage& usage) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * lines),
                                                 benchmark::Counter::kIsRate);
  usage.Report(state);
}

void BM_FileLog(benchmark::State& state) {
  Fixture& fx = File();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  lumbra::metadata::RegisterGates();
  fileconsumer::metadata::RegisterGates();
  auto f = NewFactory();
  const Usage usage;
  int pass = 0;
  for (auto _ : state) {
    std::atomic<int64_t> received{0};
    auto consumer = *consumer::NewLogs([&received](const Context&, tlog::Logs ld) {
      received.fetch_add(ld.LogRecordCount(), std::memory_order_relaxed);
      return Error();
    });
    FileLogConfig cfg;
    cfg.input_config.consumer.criteria.include = {fx.path};
    cfg.input_config.consumer.start_at = "beginning";
    cfg.input_config.consumer.poll_interval = std::chrono::milliseconds(10);
    component::CreateSettings set;
    // A receiver with the name and settings of one stopped before takes up
    // its positions (as across a reload): each pass is a receiver of its own.
    (void)set.id.UnmarshalText("file_log/" + std::to_string(++pass));
    auto rcv = f->CreateLogs(Context::Background(), set, component::NewConfig(std::move(cfg)), consumer);
    if (!rcv.ok()) {
      state.SkipWithError(rcv.error().Message().c_str());
      return;
    }
    if (Error err = (*rcv)->Start(Context::Background(), std::make_shared<NoHost>())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    while (received.load(std::memory_order_relaxed) < fx.lines) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)(*rcv)->Shutdown(Context::Background());
  }
  Report(state, fx.bytes, fx.lines, usage);
}
BENCHMARK(BM_FileLog)->Name("tail/file_log")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

template <bool kSplit>
void BM_Read(benchmark::State& state) {
  Fixture& fx = File();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  std::string buf(1 << 20, '\0');
  const Usage usage;
  for (auto _ : state) {
    int fd = ::open(fx.path.c_str(), O_RDONLY);
    int64_t lines = 0;
    size_t carry = 0;
    for (;;) {
      ssize_t got = ::read(fd, buf.data() + carry, buf.size() - carry);
      if (got <= 0) break;
      if constexpr (kSplit) {
        const char* p = buf.data();
        const char* end = buf.data() + carry + got;
        while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
          std::string_view line(p, static_cast<size_t>(nl - p));
          benchmark::DoNotOptimize(line.data());
          ++lines;
          p = nl + 1;
        }
        carry = static_cast<size_t>(end - p);
        std::memmove(buf.data(), p, carry);
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  Report(state, fx.bytes, fx.lines, usage);
}
BENCHMARK(BM_Read<false>)->Name("tail/read")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read<true>)->Name("tail/read_split")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarnel::filelogreceiver
