// Hand-off through the memory sending queue: 8 producers offer requests
// that 10 consumer tasks take and complete at once (a no-op export), beside
// a plain mutex + deque + condition variable doing the same hand-off.
//
//   build/bench/exporterhelper/exporterhelper_bench --benchmark_min_time=1
//   bench/exporterhelper/ratios.py   (ours against the reference, as ratios)
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "exporter/exporterhelper/batchrequest.h"
#include "exporter/exporterhelper/queuebatch/queue.h"

namespace quarnel::queuebatch {
namespace {

constexpr int kProducers = 8;
constexpr int kConsumers = 10;
constexpr int kPerProducer = 20000;

void BM_MemoryQueueHandOff(benchmark::State& state) {
  const RequestPtr req = exporterhelper::NewLogsRequest(tlog::NewLogs());
  for (auto _ : state) {
    std::atomic<int64_t> consumed{0};
    auto q = NewQueue(QueueSettings{.sizer_type = exporterhelper::SizerType::Requests(),
                                    .capacity = 1000,
                                    .num_consumers = kConsumers,
                                    .block_on_overflow = true,
                                    .signal = "logs"},
                      [&](const Context&, const RequestPtr&, DonePtr done) {
                        done->OnDone({});
                        consumed.fetch_add(1, std::memory_order_relaxed);
                      });
    if (!q.ok() || q.value()->Start(Context::Background(), nullptr)) state.SkipWithError("queue did not start");
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        // A producer offers with the context it has, as an exporter's
        // callers do; making a context is not part of the hand-off.
        const Context ctx = Context::Background();
        for (int i = 0; i < kPerProducer; ++i) {
          if (q.value()->Offer(ctx, req)) std::abort();
        }
      });
    }
    for (auto& t : producers) t.join();
    (void)q.value()->Shutdown(Context::Background());  // never fails for the memory queue
    if (consumed.load() != int64_t{kProducers} * kPerProducer) state.SkipWithError("requests lost");
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
BENCHMARK(BM_MemoryQueueHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same hand-off through one mutex, a deque and two
// condition variables, bounded at the same capacity.
void BM_MutexDequeHandOff(benchmark::State& state) {
  const RequestPtr req = exporterhelper::NewLogsRequest(tlog::NewLogs());
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<RequestPtr> items;
    bool stopped = false;
    int64_t consumed = 0;
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          std::unique_lock lock(mu);
          not_empty.wait(lock, [&] { return stopped || !items.empty(); });
          if (items.empty()) return;
          RequestPtr r = std::move(items.front());
          items.pop_front();
          ++consumed;
          not_full.notify_one();
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          std::unique_lock lock(mu);
          not_full.wait(lock, [&] { return items.size() < 1000; });
          items.push_back(req);
          not_empty.notify_one();
        }
      });
    }
    for (auto& t : producers) t.join();
    {
      std::lock_guard lock(mu);
      stopped = true;
      not_empty.notify_all();
    }
    for (auto& t : consumers) t.join();
    if (consumed != int64_t{kProducers} * kPerProducer) state.SkipWithError("requests lost");
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
BENCHMARK(BM_MutexDequeHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::queuebatch
