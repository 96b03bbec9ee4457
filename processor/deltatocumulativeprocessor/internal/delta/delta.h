// The time checks before a delta point is folded into its stream's
// accumulated point, and the errors that drop a point.
//
// The caller holds the stream's lock for the whole call. A fresh accumulated
// point (timestamp 0) takes the delta whole; later points must not start
// before the stream and must lie after its current time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/data/add.h"

namespace quarnel::deltatocumulative::delta {

// The point starts before the stream: "dropped sample with start_time=%s,
// because series only starts at start_time=%s. consider checking for
// multiple processes sending the exact same series" (Sample, then Start).
struct ErrOlderStart : ErrorBase {
  tcommon::Timestamp start;
  tcommon::Timestamp sample;
  ErrOlderStart(tcommon::Timestamp st, tcommon::Timestamp sa) : start(st), sample(sa) {}
  std::string Message() const override;
  static constexpr std::string_view kName = "delta.ErrOlderStart";
};

// The point is not after the stream's time: "out of order: dropped sample
// from time=%s, because series is already at time=%s" (Sample, then Last).
struct ErrOutOfOrder : ErrorBase {
  tcommon::Timestamp last;
  tcommon::Timestamp sample;
  ErrOutOfOrder(tcommon::Timestamp l, tcommon::Timestamp sa) : last(l), sample(sa) {}
  std::string Message() const override;
  static constexpr std::string_view kName = "delta.ErrOutOfOrder";
};

// The name of the innermost error of a kind above ("delta.ErrOlderStart",
// "delta.ErrOutOfOrder"); empty for any other error.
std::string_view KindName(const Error& err);

// Checks dp's times against state, then runs add(state, dp) and moves state's
// time to dp's. state is unchanged when an error is returned.
template <class P, class Add>
Error Aggregate(P state, P dp, Add&& add) {
  auto st = static_cast<uint64_t>(state.Timestamp());
  if (st == 0) {
    dp.CopyTo(state);
    return {};
  }
  if (static_cast<uint64_t>(dp.StartTimestamp()) < static_cast<uint64_t>(state.StartTimestamp())) {
    return Error::Make<ErrOlderStart>(state.StartTimestamp(), dp.StartTimestamp());
  }
  if (st >= static_cast<uint64_t>(dp.Timestamp())) {
    return Error::Make<ErrOutOfOrder>(state.Timestamp(), dp.Timestamp());
  }
  if (Error err = add(state, dp)) return err;
  state.SetTimestamp(dp.Timestamp());
  return {};
}

// The time checks around an inner aggregator's additions.
class Aggregator : public data::Aggregator {
 public:
  explicit Aggregator(const data::Aggregator& inner) : inner_(inner) {}

  Error Exponential(tmetric::ExponentialHistogramDataPoint state,
                    tmetric::ExponentialHistogramDataPoint dp) const override;
  Error Histograms(tmetric::HistogramDataPoint state, tmetric::HistogramDataPoint dp) const override;
  Error Numbers(tmetric::NumberDataPoint state, tmetric::NumberDataPoint dp) const override;

 private:
  const data::Aggregator& inner_;
};

}  // namespace quarnel::deltatocumulative::delta
