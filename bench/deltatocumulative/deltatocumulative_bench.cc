// Points per second through the delta-to-cumulative conversion on 8 threads
// over 100,000 streams, against one mutex over one unordered_map doing the
// same per-point work (identity, aggregation, copy back).
#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "processor/deltatocumulativeprocessor/internal/metrics/metrics.h"
#include "processor/deltatocumulativeprocessor/processor.h"

namespace quarnel::deltatocumulative {
namespace {

// These divide evenly: 12,500 streams per thread, in 125 batches of 100 points. New values must do
// so too, or the integer divisions in Batches leave streams out.
constexpr int kStreams = 100000;
constexpr int kThreads = 8;
constexpr int kPerBatch = 100;

// One thread's batches: its share of the streams, kPerBatch points each.
struct Batches {
  std::vector<tmetric::Metrics> batches;
  uint64_t pass = 0;
  size_t next = 0;

  explicit Batches(int thread) {
    int per_thread = kStreams / kThreads;
    for (int b = 0; b < per_thread / kPerBatch; ++b) {
      tmetric::Metrics md = tmetric::NewMetrics();
      auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
      m.SetName("requests");
      auto s = m.SetEmptySum();
      for (int i = 0; i < kPerBatch; ++i) {
        auto dp = s.DataPoints().AppendEmpty();
        // Stream numbers do not overlap between threads: thread 2, batch 3, point 4 is 2 * 12,500
        // + 300 + 4 = 25,304.
        dp.Attributes().PutInt("stream", thread * per_thread + b * kPerBatch + i);
        dp.Attributes().PutStr("service", "checkout");
      }
      batches.push_back(md);
    }
  }
  // The next batch, marked delta again, with times after the last pass.
  tmetric::Metrics Next() {
    if (next == batches.size()) {
      next = 0;
      ++pass;
    }
    tmetric::Metrics md = batches[next++];
    auto s = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Sum();
    s.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    for (auto [i, dp] : s.DataPoints().All()) {
      // Intervals join up: pass 0 covers 1 to 2, pass 1 covers 2 to 3, so a start equals the
      // stream's previous end. Processing writes running totals into the points, so the value is
      // set back to 1 as well.
      dp.SetStartTimestamp(tcommon::Timestamp(pass + 1));
      dp.SetTimestamp(tcommon::Timestamp(pass + 2));
      dp.SetIntValue(1);
    }
    return md;
  }
};

// The reference: every point under one lock over one map.
class Locked {
 public:
  void Process(const tmetric::Metrics& md) {
    metrics::Filter(md, [&](const metrics::Metric& m) {
      m.Filter([&](const identity::Stream& id, const auto& dp) {
        using P = std::decay_t<decltype(dp)>;
        if constexpr (std::is_same_v<P, tmetric::NumberDataPoint>) {
          // Held from the lookup until CopyTo() is done. The threads' streams differ, but the map
          // is shared, and one thread's insert may rehash it during another's lookup.
          std::lock_guard lock(mu_);
          auto it = streams_.find(id);
          if (it == streams_.end()) it = streams_.emplace(id, tmetric::NewNumberDataPoint()).first;
          tmetric::NumberDataPoint state = it->second;
          Error err = aggr_.Numbers(state, dp);
          state.CopyTo(dp);
          return !err;
        }
        return true;
      });
      // Needs the metric to be a sum, which holds for what Batches builds.
      m.Sum().SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      return true;
    });
  }

 private:
  std::mutex mu_;
  std::unordered_map<identity::Stream, tdata::Owned<tmetric::NumberDataPoint>, identity::StreamHasher> streams_;
  // Must stay declared before aggr_, whose initialiser uses it.
  data::Adder adder_;
  delta::Aggregator aggr_{adder_};
};

// Thread 0 creates and deletes these outside the timed loop. The other threads use them just
// inside it, where the library's barriers at loop start and end ensure that they exist.
Processor* shared_proc = nullptr;
Locked* shared_locked = nullptr;

void BM_ShardedStreams(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_proc = new Processor(std::chrono::minutes(5), kStreams, nullptr);
  }
  // Built anew for each run, as the processor is, so timestamps restart together with the stream
  // state.
  Batches b(state.thread_index());
  for (auto _ : state) {
    tmetric::Metrics md = b.Next();
    benchmark::DoNotOptimize(shared_proc->Process(md));
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
  if (state.thread_index() == 0) {
    delete shared_proc;
    shared_proc = nullptr;
  }
}

void BM_MutexUnorderedMap(benchmark::State& state) {
  if (state.thread_index() == 0) shared_locked = new Locked();
  Batches b(state.thread_index());
  for (auto _ : state) {
    tmetric::Metrics md = b.Next();
    shared_locked->Process(md);
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
  if (state.thread_index() == 0) {
    delete shared_locked;
    shared_locked = nullptr;
  }
}

// Rates use wall time, so waiting for a lock counts against throughput; CPU time would hide it.
BENCHMARK(BM_ShardedStreams)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_MutexUnorderedMap)->Threads(kThreads)->UseRealTime();

}  // namespace
}  // namespace quarnel::deltatocumulative
