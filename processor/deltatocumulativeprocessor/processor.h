// The delta-to-cumulative conversion of metrics batches: one accumulated
// point per stream of delta sums, histograms and exponential histograms;
// each delta point is folded into it and replaced by a copy of it, and the
// metric becomes cumulative. Other metrics pass untouched. Points that
// cannot be accumulated (an older start, a time not newer, a stream over the
// limit) are removed and counted by cause; streams idle for longer than
// max_stale are forgotten by the expiry walk (once a minute once started).
//
// Any number of Process calls may run at once beside the expiry task: the
// stream maps are concurrent and every accumulated point has its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/exp/metrics/identity/identity.h"
#include "processor/deltatocumulativeprocessor/internal/data/add.h"
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"
#include "processor/deltatocumulativeprocessor/internal/maps/maps.h"
#include "processor/deltatocumulativeprocessor/internal/telemetry/telemetry.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::deltatocumulative {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One accumulated point, standalone, under its own lock.
template <class P>
struct Mutex {
  std::mutex mu;
  tdata::Owned<P> v = NewPoint();

  template <class F>
  auto Use(F&& fn) {
    std::lock_guard lock(mu);
    return fn(static_cast<P>(v));
  }

 private:
  static tdata::Owned<P> NewPoint();
};

class Processor {
 public:
  // max_stale zero: nothing expires; max_streams: the streams tracked at
  // once, over the three point kinds together.
  Processor(
      std::chrono::nanoseconds max_stale, int64_t max_streams, std::unique_ptr<telemetry::Metrics> tel,
      Clock now = [] { return std::chrono::steady_clock::now(); });
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Converts md in place; false when no metric is left (nothing to pass on).
  bool Process(tmetric::Metrics md);

  // One expiry walk at the clock's reading now: streams whose last call lies
  // more than max_stale before it are forgotten.
  void Expire(std::chrono::steady_clock::time_point now);

  // Starts the expiry task (a walk every `every`) when max_stale is not zero.
  void Start(std::chrono::nanoseconds every = std::chrono::seconds(60));
  // Stops the expiry task; accumulated streams stay.
  void Shutdown();

  // The streams tracked.
  int64_t Size() const { return limit_.Size(); }

 private:
  using Stream = identity::Stream;
  using Hash = identity::StreamHasher;
  using NumMap = maps::Parallel<Stream, Mutex<tmetric::NumberDataPoint>, Hash>;
  using HistMap = maps::Parallel<Stream, Mutex<tmetric::HistogramDataPoint>, Hash>;
  using ExpoMap = maps::Parallel<Stream, Mutex<tmetric::ExponentialHistogramDataPoint>, Hash>;

  template <class P, class M, class Op>
  bool Point(const Stream& id, const P& dp, M& map, std::shared_ptr<Mutex<P>>& candidate,
             std::chrono::steady_clock::time_point now, Op op);

  std::chrono::nanoseconds max_stale_;
  std::unique_ptr<telemetry::Metrics> tel_;
  Clock now_;
  maps::Context limit_;
  NumMap nums_;
  HistMap hist_;
  ExpoMap expo_;
  maps::Concurrent<Stream, std::chrono::steady_clock::time_point, Hash> stale_;
  data::Adder adder_;
  delta::Aggregator aggr_{adder_};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread expiry_;
};

}  // namespace quarnel::deltatocumulative
