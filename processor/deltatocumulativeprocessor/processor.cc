/*
 * Runs each delta point of a batch through its stream's accumulator and drops what is refused.
 * Process chooses the map and the aggregation step by point type; Point does the lookup, the fold
 * under the point's lock and the counting. Point also stamps each stream with the time of its last
 * call, and Expire picks what to forget by these stamps. mu_ guards the expiry thread's stop flag,
 * not the streams.
 */
#include "processor/deltatocumulativeprocessor/processor.h"

#include <vector>

#include "processor/deltatocumulativeprocessor/internal/metrics/metrics.h"

namespace quarnel::deltatocumulative {

// The header leaves NewPoint undefined, so a further point kind needs its own specialisation,
// placed ahead of the code that instantiates it.
template <>
tdata::Owned<tmetric::NumberDataPoint> Mutex<tmetric::NumberDataPoint>::NewPoint() {
  return tmetric::NewNumberDataPoint();
}
template <>
tdata::Owned<tmetric::HistogramDataPoint> Mutex<tmetric::HistogramDataPoint>::NewPoint() {
  return tmetric::NewHistogramDataPoint();
}
template <>
tdata::Owned<tmetric::ExponentialHistogramDataPoint> Mutex<tmetric::ExponentialHistogramDataPoint>::NewPoint() {
  return tmetric::NewExponentialHistogramDataPoint();
}

Processor::Processor(std::chrono::nanoseconds max_stale, int64_t max_streams, std::unique_ptr<telemetry::Metrics> tel,
                     Clock now)
    : max_stale_(max_stale),
      tel_(std::move(tel)),
      now_(std::move(now)),
      limit_(max_streams),
      nums_(limit_),
      hist_(limit_),
      expo_(limit_) {
  if (tel_) {
    maps::Context counts = limit_;
    tel_->WithTracked([counts] { return counts.Size(); });
    // The cast truncates: 90.9 s is reported as 90.
    tel_->RecordConfig(std::chrono::duration_cast<std::chrono::seconds>(max_stale).count(), max_streams);
  }
}

Processor::~Processor() {
  Shutdown();
  // Shutdown only signals. The join must come before the members go: a walk still running uses the
  // maps, and destroying a joinable std::thread terminates the program.
  if (expiry_.joinable()) expiry_.join();
  // The tracked-streams source reads only the shared counts, which it owns a
  // share of; the processor leaves the registration to its telemetry.
}

template <class P, class M, class Op>
bool Processor::Point(const Stream& id, const P& dp, M& map, std::shared_ptr<Mutex<P>>& candidate,
                      std::chrono::steady_clock::time_point now, Op op) {
  // The map keeps the candidate only for a new stream; for a known one it stays unused and serves
  // the next point, which saves an allocation. A null m means the limit refused the stream.
  auto [m, loaded] = map.LoadOrStore(id, candidate);
  if (!m) {
    if (tel_) tel_->Datapoint(telemetry::Cause::kLimit);
    return false;
  }
  // Stamped after the limit check, so a refused stream leaves no entry, and before the fold, so
  // even a rejected point keeps its stream alive.
  stale_.Store(id, now);
  if (!loaded) candidate = std::make_shared<Mutex<P>>();
  Error err = m->Use([&](P state) {
    Error e = (aggr_.*op)(state, dp);
    // Copied under the same lock as the fold, so the point shows the total up to itself and no
    // concurrent addition. It is written after an error too, but the false result then removes the
    // point.
    state.CopyTo(dp);
    return e;
  });
  telemetry::Cause cause = err ? telemetry::CauseOf(err) : telemetry::Cause::kNone;
  if (tel_) tel_->Datapoint(cause);
  return !err;
}

bool Processor::Process(tmetric::Metrics md) {
  auto now = now_();
  auto num_c = std::make_shared<Mutex<tmetric::NumberDataPoint>>();
  auto hist_c = std::make_shared<Mutex<tmetric::HistogramDataPoint>>();
  auto expo_c = std::make_shared<Mutex<tmetric::ExponentialHistogramDataPoint>>();
  metrics::Filter(md, [&](const metrics::Metric& m) {
    if (m.AggregationTemporality() != tmetric::AggregationTemporalityDelta) return true;
    m.Filter([&](const Stream& id, const auto& dp) {
      using P = std::decay_t<decltype(dp)>;
      if constexpr (std::is_same_v<P, tmetric::NumberDataPoint>) {
        return Point(id, dp, nums_, num_c, now, &delta::Aggregator::Numbers);
      } else if constexpr (std::is_same_v<P, tmetric::HistogramDataPoint>) {
        return Point(id, dp, hist_, hist_c, now, &delta::Aggregator::Histograms);
      } else if constexpr (std::is_same_v<P, tmetric::ExponentialHistogramDataPoint>) {
        return Point(id, dp, expo_, expo_c, now, &delta::Aggregator::Exponential);
      } else {
        return true;  // summaries carry no temporality
      }
    });
    metrics::Typed(m).SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    return metrics::Typed(m).Len() > 0;
  });
  return md.MetricCount() > 0;
}

void Processor::Expire(std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<Stream, std::chrono::steady_clock::time_point>> old;
  stale_.Range([&](const Stream& id, std::chrono::steady_clock::time_point at) {
    // Strictly greater: a stream idle for exactly max_stale_ stays.
    if (now - at > max_stale_) old.emplace_back(id, at);
  });
  for (const auto& [id, at] : old) {
    // A call that touched the stream since the walk read it keeps it.
    if (!stale_.CompareAndDelete(id, at)) continue;
    // The stamp does not tell which kind of point the stream holds, so the id is removed from all
    // three maps.
    nums_.LoadAndDelete(id);
    hist_.LoadAndDelete(id);
    expo_.LoadAndDelete(id);
  }
}

void Processor::Start(std::chrono::nanoseconds every) {
  if (max_stale_.count() == 0 || expiry_.joinable()) return;
  expiry_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (cv_.wait_for(lock, every, [this] { return stopped_; })) break;
      // Unlocked during the walk, so that Shutdown can set the flag without waiting for the walk
      // to end.
      lock.unlock();
      Expire(now_());
      lock.lock();
    }
  });
}

void Processor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the waiter cannot test the flag, miss the notification and sleep on for a
    // whole interval.
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace quarnel::deltatocumulative
