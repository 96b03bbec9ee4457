// Additions of a delta point into a stream's accumulated point, in place.
//
// "state" is the accumulated point, "dp" the incoming delta; both must be
// writable (the exponential addition may change dp too). Only the time
// range checks of the delta package come before these.
#pragma once

#include <cstdint>

#include "tdata/tmetric/views.gen.h"

namespace quarnel {
class Error;
}

namespace quarnel::deltatocumulative {

namespace pslice {

// Equal lengths and elements equal by ==: for doubles -0 equals +0 and a NaN
// equals nothing, so lists holding a NaN are never equal.
template <class A, class B>
bool Equal(const A& a, const B& b) {
  if (a.Len() != b.Len()) return false;
  for (int i = 0; i < a.Len(); ++i) {
    if (!(a.At(i) == b.At(i))) return false;
  }
  return true;
}

}  // namespace pslice

namespace data {

// The most buckets each bucket set of an accumulated exponential point keeps
// from its second point on.
inline constexpr int64_t kMaxBuckets = 160;

// Folds dp into state, one operation per point kind.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual Error Exponential(tmetric::ExponentialHistogramDataPoint state,
                            tmetric::ExponentialHistogramDataPoint dp) const = 0;
  virtual Error Histograms(tmetric::HistogramDataPoint state, tmetric::HistogramDataPoint dp) const = 0;
  virtual Error Numbers(tmetric::NumberDataPoint state, tmetric::NumberDataPoint dp) const = 0;
};

// The plain additions; stateless and shared by every caller. Never fails.
class Adder : public Aggregator {
 public:
  Error Exponential(tmetric::ExponentialHistogramDataPoint state,
                    tmetric::ExponentialHistogramDataPoint dp) const override;
  Error Histograms(tmetric::HistogramDataPoint state, tmetric::HistogramDataPoint dp) const override;
  Error Numbers(tmetric::NumberDataPoint state, tmetric::NumberDataPoint dp) const override;
};

// The smaller and larger of two values: an infinity of the side's sign wins
// even against a NaN, then a NaN wins, then -0 (+0) beats the other zero.
double Min(double a, double b);
double Max(double a, double b);

}  // namespace data
}  // namespace quarnel::deltatocumulative
