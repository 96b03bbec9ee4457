// A finished file read from the start by file_log, through the batch
// processor (defaults but `timeout`), into an exporter's sending queue in
// memory or kept in the file storage extension, to a push function that
// counts the records. With the stored queue the processor answers its
// caller, the file's one reader, only once its records are in the queue.
//
//   file/timeout:T/queue:Q   T the batch timeout in ms (1000, 200); Q 0 the
//                            memory queue, 1 the file_storage queue, 2 the
//                            same with fsync. Time is from the receiver's
//                            start until the push function has counted
//                            every line (manual time; start-up of the
//                            components and shutdown are outside it).
//                            lines/s is the rate; requests the pushes per
//                            run.
//
// Each run makes its own components and storage directory; the file (24,000
// lines of ~100 bytes) is made once. With the memory queue the records left
// after the full batches of 8,192 wait for the timer, so a run takes about
// one timeout. ratios: see README.md.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "exporter/exporterhelper/exporter.h"
#include "extension/storage/filestorage/testing_host.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/internal/metadata/metadata.h"
#include "processor/batchprocessor/factory.h"
#include "receiver/filelogreceiver/factory.h"

namespace quarnel::batchprocessor {
namespace {

constexpr int64_t kLines = 24000;

// The file in a directory of its own, removed at exit.
struct Fixture {
  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/batchqueue_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    path = dir + "/app.log";
    std::ofstream out(path);
    for (int64_t i = 0; i < kLines; ++i) out << "line " << i << ' ' << std::string(90, 'x') << '\n';
    if (!out) error = "cannot write " + path;
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  std::string dir;
  std::string path;
  std::string error;
};

const Fixture& File() {
  static const Fixture fx;
  return fx;
}

void BM_File(benchmark::State& state) {
  const Fixture& fx = File();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  const auto timeout = std::chrono::milliseconds(state.range(0));
  const int64_t queue = state.range(1);
  lumbra::metadata::RegisterGates();
  fileconsumer::metadata::RegisterGates();
  int64_t requests = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string storage = fx.dir + "/storage." + std::to_string(queue) + "." + std::to_string(run++);
    std::filesystem::create_directories(storage);
    auto host = std::make_shared<filestorage::testing::StorageHost>(storage, queue == 2);

    std::atomic<int64_t> pushed{0};
    std::atomic<int64_t> pushes{0};
    component::CreateSettings eset;
    eset.id = component::MustNewID("otlp_http");
    queuebatch::Config qcfg = queuebatch::NewDefaultQueueConfig();
    if (queue != 0) qcfg.storage = component::MustNewID("file_storage");
    auto exp = exporterhelper::NewLogs(Context::Background(), eset, component::NewConfig(qcfg),
                                       [&](const Context&, tlog::Logs ld) {
                                         pushed.fetch_add(ld.LogRecordCount(), std::memory_order_relaxed);
                                         pushes.fetch_add(1, std::memory_order_relaxed);
                                         return Error();
                                       },
                                       {.queue = configoptional::Optional<queuebatch::Config>::Some(qcfg)});
    if (!exp.ok()) {
      state.SkipWithError(exp.error().Message().c_str());
      return;
    }

    Config bcfg = NewDefaultConfig();
    bcfg.timeout = cfgmap::Duration(timeout);
    component::CreateSettings bset;
    bset.id = component::MustNewID("batch");
    auto proc = NewFactory()->CreateLogs(Context::Background(), bset, component::NewConfig(bcfg), *exp);
    if (!proc.ok()) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }

    filelogreceiver::FileLogConfig rcfg;
    rcfg.input_config.consumer.criteria.include = {fx.path};
    rcfg.input_config.consumer.start_at = "beginning";
    component::CreateSettings rset;
    (void)rset.id.UnmarshalText("file_log");
    auto rcv = filelogreceiver::NewFactory()->CreateLogs(Context::Background(), rset,
                                                         component::NewConfig(std::move(rcfg)), *proc);
    if (!rcv.ok()) {
      state.SkipWithError(rcv.error().Message().c_str());
      return;
    }

    if (Error err = (*exp)->Start(Context::Background(), host)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    if (Error err = (*proc)->Start(Context::Background(), host)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (Error err = (*rcv)->Start(Context::Background(), host)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    while (pushed.load(std::memory_order_relaxed) < kLines) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    requests += pushes.load();
    (void)(*rcv)->Shutdown(Context::Background());
    (void)(*proc)->Shutdown(Context::Background());
    (void)(*exp)->Shutdown(Context::Background());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                                                 benchmark::Counter::kIsRate);
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_File)
    ->Name("file")
    ->ArgNames({"timeout", "queue"})
    ->ArgsProduct({{1000, 200}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace quarnel::batchprocessor
