// The batch processor's hand-off and the processor helper's cost per batch.
//
//   handoff/threads:N      N producers (1 and 8) each handing one-record
//                          log batches to one batch processor (single
//                          shard, defaults); items_per_second is batches
//                          handed off per second.
//   sharded/threads:8      the same with metadata_keys [tenant], each
//                          producer its own tenant: eight shards on the
//                          worker pool.
//   reference/threads:N    the reference for handoff: the same producers
//                          and batches through a plain mutex + deque
//                          hand-off (bounded to the same number of slots)
//                          to one thread that gathers them the same way.
//   make_batch/threads:8   making those batches alone, the share of the
//                          hand-off figure that is not the processor's.
//   direct                 a consumer called directly with one batch.
//   helper                 the same consumer behind the processor helper
//                          (identity function, counters and duration on the
//                          service's meter provider); the difference to
//                          direct is the helper's overhead per batch.
//
// The processors report to the service's meter provider with its default
// views (level normal), as in the agent: the byte-size histogram is off, so
// no send computes an encoded size. batchprocessor_bench runs on the agent's
// allocator (jemalloc), batchprocessor_glibc_bench on glibc's malloc; the
// hand-off frees on the worker what the producers allocated, where the two
// differ most. ratios.py prints the figures against the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/client.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/batchprocessor/factory.h"
#include "processor/processorhelper/processorhelper.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::batchprocessor {
namespace {

tlog::Logs OneRecord() {
  tlog::Logs b = tlog::NewLogs();
  b.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetInt(1);
  return b;
}

std::atomic<int64_t> g_items{0};

// The agent's meter provider at the default level.
std::shared_ptr<telemetry::MeterProvider> AgentMeterProvider() {
  return service::sdk::NewMeterProvider({.views = service::metadata::DefaultViews(configtelemetry::kLevelNormal)});
}

std::shared_ptr<processor::Logs> NewProcessor(const Config& cfg) {
  component::CreateSettings set;
  set.id = component::MustNewID("batch");
  set.telemetry.meter_provider = AgentMeterProvider();
  auto sink = consumer::NewLogs([](const Context&, tlog::Logs b) {
    g_items.fetch_add(b.LogRecordCount(), std::memory_order_relaxed);
    return Error();
  });
  auto made = NewFactory()->CreateLogs(Context::Background(), set, component::NewConfig(cfg), *sink);
  if (!made.ok()) std::abort();
  if (Error err = (*made)->Start(Context::Background(), nullptr)) std::abort();
  return *made;
}

std::shared_ptr<processor::Logs> Processor() {
  static std::shared_ptr<processor::Logs> p = [] {
    component::CreateSettings set;
    set.id = component::MustNewID("batch");
    set.telemetry.meter_provider = AgentMeterProvider();
    auto sink = consumer::NewLogs([](const Context&, tlog::Logs b) {
      g_items.fetch_add(b.LogRecordCount(), std::memory_order_relaxed);
      return Error();
    });
    auto f = NewFactory();
    auto made = f->CreateLogs(Context::Background(), set, f->CreateDefaultConfig(), *sink);
    if (!made.ok()) std::abort();
    if (Error err = (*made)->Start(Context::Background(), nullptr)) std::abort();
    return *made;
  }();
  return p;
}

void BM_Handoff(benchmark::State& state) {
  auto p = Processor();
  for (auto _ : state) {
    if (Error err = p->Consume(Context::Background(), OneRecord())) state.SkipWithError("consume failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff)->Name("handoff")->Threads(1)->Threads(8)->UseRealTime();

void BM_Sharded(benchmark::State& state) {
  static std::shared_ptr<processor::Logs> p = [] {
    Config cfg = NewDefaultConfig();
    cfg.metadata_keys = {"tenant"};
    return NewProcessor(cfg);
  }();
  client::Info info;
  info.metadata = client::NewMetadata({{"tenant", {std::to_string(state.thread_index())}}});
  const Context ctx = client::NewContext(Context::Background(), info);
  for (auto _ : state) {
    if (Error err = p->Consume(ctx, OneRecord())) state.SkipWithError("consume failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sharded)->Name("sharded")->Threads(8)->UseRealTime();

// A plain bounded mutex + deque hand-off to one gathering thread: the
// floor the processor's hand-off is measured against.
class PlainHandoff {
 public:
  explicit PlainHandoff(size_t capacity) : capacity_(capacity) {
    worker_ = std::thread([this] { Loop(); });
  }

  void Push(tlog::Logs b) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(b));
    if (queue_.size() == 1) not_empty_.notify_one();
  }

 private:
  void Loop() {
    tlog::Logs pending = tlog::NewLogs();
    int64_t count = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      not_empty_.wait(lock, [&] { return !queue_.empty(); });
      std::deque<tlog::Logs> items = std::move(queue_);
      queue_.clear();
      not_full_.notify_all();
      lock.unlock();
      for (tlog::Logs& b : items) {
        count += b.LogRecordCount();
        b.ResourceLogs().MoveAndAppendTo(pending.ResourceLogs());
        if (count >= 8192) {
          g_items.fetch_add(pending.LogRecordCount(), std::memory_order_relaxed);
          pending = tlog::NewLogs();
          count = 0;
        }
      }
      lock.lock();
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<tlog::Logs> queue_;
  std::thread worker_;  // runs for the whole benchmark process
};

void BM_Reference(benchmark::State& state) {
  static PlainHandoff* handoff = new PlainHandoff(std::max(1U, std::thread::hardware_concurrency()));
  for (auto _ : state) handoff->Push(OneRecord());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference)->Name("reference")->Threads(1)->Threads(8)->UseRealTime();

// The same without the bound: what one gathering thread keeps up with
// when callers never wait for room.
void BM_ReferenceUnbounded(benchmark::State& state) {
  static PlainHandoff* handoff = new PlainHandoff(size_t{1} << 20);
  for (auto _ : state) handoff->Push(OneRecord());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceUnbounded)->Name("reference_unbounded")->Threads(8)->UseRealTime();

void BM_MakeBatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OneRecord());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeBatch)->Name("make_batch")->Threads(8)->UseRealTime();

consumer::ConsumerPtr<tlog::Logs> Sink() {
  return *consumer::NewLogs([](const Context&, tlog::Logs b) {
    benchmark::DoNotOptimize(b.GetOrig());
    return Error();
  });
}

void BM_Direct(benchmark::State& state) {
  auto sink = Sink();
  tlog::Logs b = OneRecord();
  for (auto _ : state) benchmark::DoNotOptimize(sink->Consume(Context::Background(), b));
}
BENCHMARK(BM_Direct)->Name("direct");

void BM_Helper(benchmark::State& state) {
  component::CreateSettings set;
  set.id = component::MustNewID("helper");
  set.telemetry.meter_provider = service::sdk::NewMeterProvider();
  auto helper = processorhelper::NewLogs(Context::Background(), set, nullptr, Sink(),
                                         [](const Context&, tlog::Logs b) -> Result<tlog::Logs> { return b; });
  if (!helper.ok()) std::abort();
  tlog::Logs b = OneRecord();
  for (auto _ : state) benchmark::DoNotOptimize((*helper)->Consume(Context::Background(), b));
}
BENCHMARK(BM_Helper)->Name("helper");

}  // namespace
}  // namespace quarnel::batchprocessor
