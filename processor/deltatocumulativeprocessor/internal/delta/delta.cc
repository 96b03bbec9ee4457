/*
 * Builds the texts of the two errors that drop a point, names an error's kind, and routes the
 * three point types through the shared Aggregate template. The template does the time checks and
 * calls back into the inner aggregator only for a point that passes them on a stream that already
 * has a time.
 */
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"

namespace quarnel::deltatocumulative::delta {

std::string ErrOlderStart::Message() const {
  return fmt::format(
      "dropped sample with start_time={}, because series only starts at start_time={}. consider checking for "
      "multiple processes sending the exact same series",
      sample.String(), start.String());
}

std::string ErrOutOfOrder::Message() const {
  return fmt::format("out of order: dropped sample from time={}, because series is already at time={}", sample.String(),
                     last.String());
}

std::string_view KindName(const Error& err) {
  // The lookup also finds an error that has been wrapped in another, so callers may add context
  // without losing the kind.
  if (As<ErrOlderStart>(err) != nullptr) return ErrOlderStart::kName;
  if (As<ErrOutOfOrder>(err) != nullptr) return ErrOutOfOrder::kName;
  return {};
}

Error Aggregator::Exponential(tmetric::ExponentialHistogramDataPoint state,
                              tmetric::ExponentialHistogramDataPoint dp) const {
  return Aggregate(state, dp, [this](auto s, auto d) { return inner_.Exponential(s, d); });
}

Error Aggregator::Histograms(tmetric::HistogramDataPoint state, tmetric::HistogramDataPoint dp) const {
  return Aggregate(state, dp, [this](auto s, auto d) { return inner_.Histograms(s, d); });
}

Error Aggregator::Numbers(tmetric::NumberDataPoint state, tmetric::NumberDataPoint dp) const {
  return Aggregate(state, dp, [this](auto s, auto d) { return inner_.Numbers(s, d); });
}

}  // namespace quarnel::deltatocumulative::delta
