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
// QUARNEL_BENCH_FILE_MIB sets the file size (default 256); the file is
// made under /dev/shm (or TMPDIR when /dev/shm is missing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/internal/metadata/metadata.h"
#include "receiver/filelogreceiver/filelogreceiver.h"

namespace quarnel::filelogreceiver {
namespace {

class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

struct Fixture {
  std::string dir;
  std::string path;
  int64_t bytes = 0;
  int64_t lines = 0;

  Fixture() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    (void)sched_setaffinity(0, sizeof(set), &set);  // this thread; later threads inherit it

    int64_t mib = 256;
    if (const char* env = std::getenv("QUARNEL_BENCH_FILE_MIB")) mib = std::max<int64_t>(1, std::atoll(env));
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                     : std::filesystem::temp_directory_path();
    dir = (base / ("quarnel_tail_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    path = dir + "/access.log";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string buf;
    const int64_t want = mib << 20;
    for (int64_t i = 0; bytes < want; ++i) {
      buf.clear();
      buf += std::to_string(10 + i % 240) + "." + std::to_string(i % 200) + ".1." + std::to_string(i % 250);
      buf += " - frank [18/Dec/2026:03:00:00 +0000] \"GET /apache_pb.gif?id=" + std::to_string(i);
      buf += " HTTP/1.1\" 200 2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"\n";
      out << buf;
      bytes += static_cast<int64_t>(buf.size());
      ++lines;
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& File() {
  static Fixture f;
  return f;
}

void Report(benchmark::State& state, int64_t bytes, int64_t lines) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * lines),
                                                 benchmark::Counter::kIsRate);
}

void BM_FileLog(benchmark::State& state) {
  Fixture& fx = File();
  lumbra::metadata::RegisterGates();
  fileconsumer::metadata::RegisterGates();
  auto f = NewFactory();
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
    (void)set.id.UnmarshalText("file_log");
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
  Report(state, fx.bytes, fx.lines);
}
BENCHMARK(BM_FileLog)->Name("tail/file_log")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

template <bool kSplit>
void BM_Read(benchmark::State& state) {
  Fixture& fx = File();
  std::string buf(1 << 20, '\0');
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
  Report(state, fx.bytes, fx.lines);
}
BENCHMARK(BM_Read<false>)->Name("tail/read")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read<true>)->Name("tail/read_split")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarnel::filelogreceiver
