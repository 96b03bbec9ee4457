// The delta-to-cumulative processor's own instruments (meter kScopeName,
// declared in the processor's metadata.py):
// points processed, with `error` naming why a point was dropped; the stream
// limit and the idle time after which streams are forgotten; the streams
// tracked, read at each collection from a replaceable source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "component/telemetry/telemetry.h"

namespace quarnel::deltatocumulative::telemetry {

inline constexpr std::string_view kScopeName = "quarnel/deltatocumulativeprocessor";

// Why a point was dropped; kNone: it was not.
enum class Cause { kNone, kLimit, kOlderStart, kOutOfOrder };

// The `error` value of a dropped point's cause: "limit", "delta.ErrOlderStart"
// or "delta.ErrOutOfOrder"; empty for kNone.
std::string_view CauseName(Cause c);
// The cause named by the innermost of err's single-wrapped chain (an older
// start or an out-of-order point); kNone for any other error.
Cause CauseOf(const Error& err);

class Metrics {
 public:
  // The instruments, and the tracked-streams callback, which answers -1
  // until WithTracked binds a source.
  static Result<std::unique_ptr<Metrics>> New(const std::shared_ptr<quarnel::telemetry::MeterProvider>& mp);
  ~Metrics();

  // One point processed; cause kNone for a point that stayed.
  void Datapoint(Cause c) { datapoints_[static_cast<size_t>(c)]->Add(1); }
  // Records the configuration gauges (seconds, streams).
  void RecordConfig(int64_t max_stale_seconds, int64_t max_streams);
  // The source of tessark_deltatocumulative_streams_tracked from the next
  // collection on.
  void WithTracked(std::function<int64_t()> fn);
  // Unregisters the callback.
  void Shutdown();

 private:
  Metrics() = default;

  std::shared_ptr<quarnel::telemetry::Meter> meter_;
  std::shared_ptr<quarnel::telemetry::Counter<int64_t>> datapoints_[4];
  std::shared_ptr<quarnel::telemetry::Gauge<int64_t>> limit_;
  std::shared_ptr<quarnel::telemetry::Gauge<int64_t>> max_stale_;
  std::shared_ptr<quarnel::telemetry::Int64Observable> tracked_inst_;
  struct Tracked {
    std::mutex mu;
    std::function<int64_t()> fn;
  };
  std::shared_ptr<Tracked> tracked_;
  std::mutex mu_;
  std::vector<std::shared_ptr<quarnel::telemetry::Registration>> registrations_;
};

}  // namespace quarnel::deltatocumulative::telemetry
