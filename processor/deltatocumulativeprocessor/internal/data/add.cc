/*
 * Folds an incoming delta point into a stream's accumulated point: numbers are added, histograms
 * are added bucket by bucket, and exponential histograms are first brought to a common scale and a
 * wider zero bucket, then merged. The points are views, so writes reach the caller's data.
 * Timestamps are left alone except where a histogram is replaced whole.
 */
#include "processor/deltatocumulativeprocessor/internal/data/add.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/data/expo/expo.h"

namespace quarnel::deltatocumulative::data {

double Min(double a, double b) {
  // The infinity tests come before the NaN test, so Min(-inf, NaN) is -inf while Min(+inf, NaN) is
  // NaN.
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // The two zeros compare equal, so the sign bit has to choose: Min(+0, -0) returns b.
  if (a == 0 && a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double Max(double a, double b) {
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

namespace {

// Sum, min and max: kept only when both sides have them.
template <class P>
void AddStats(P state, P dp) {
  if (state.HasSum() && dp.HasSum()) {
    state.SetSum(state.Sum() + dp.Sum());
  } else {
    // A sum that lacks one side's share would mislead, so it goes. Later calls find it missing in
    // state and keep it absent; min and max follow the same rule.
    state.RemoveSum();
  }
  if (state.HasMin() && dp.HasMin()) {
    state.SetMin(Min(state.Min(), dp.Min()));
  } else {
    state.RemoveMin();
  }
  if (state.HasMax() && dp.HasMax()) {
    state.SetMax(Max(state.Max(), dp.Max()));
  } else {
    state.RemoveMax();
  }
}

// Saturates a scale computed in 64 bits instead of letting the cast wrap.
int32_t ToScale(int64_t s) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

Error Adder::Numbers(tmetric::NumberDataPoint state, tmetric::NumberDataPoint dp) const {
  switch (dp.ValueType()) {
    case tmetric::NumberDataPointValueTypeInt: {
      // A state of another kind counts as 0, so the delta takes over: int 5 and double 2.5 give
      // 2.5.
      int64_t base = state.ValueType() == tmetric::NumberDataPointValueTypeInt ? state.IntValue() : 0;
      // Unsigned addition wraps on overflow, where the signed one would be undefined.
      state.SetIntValue(static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(dp.IntValue())));
      break;
    }
    case tmetric::NumberDataPointValueTypeDouble: {
      double base = state.ValueType() == tmetric::NumberDataPointValueTypeDouble ? state.DoubleValue() : 0.0;
      state.SetDoubleValue(base + dp.DoubleValue());
      break;
    }
    default: break;
  }
  return {};
}

Error Adder::Histograms(tmetric::HistogramDataPoint state, tmetric::HistogramDataPoint dp) const {
  // Counts over different bounds cannot be added, so the delta replaces the whole point, start
  // time included. Bounds holding a NaN take this path each time.
  if (!pslice::Equal(state.ExplicitBounds(), dp.ExplicitBounds())) {
    dp.CopyTo(state);
    return {};
  }
  auto sc = state.BucketCounts();
  auto dc = dp.BucketCounts();
  // The shorter list ends the loop, so no index runs past either one.
  int n = std::min(sc.Len(), dc.Len());
  for (int i = 0; i < n; ++i) sc.SetAt(i, sc.At(i) + dc.At(i));
  state.SetCount(state.Count() + dp.Count());
  AddStats(state, dp);
  return {};
}

Error Adder::Exponential(tmetric::ExponentialHistogramDataPoint state,
                         tmetric::ExponentialHistogramDataPoint dp) const {
  using P = tmetric::ExponentialHistogramDataPoint;
  // A common scale: the finer point is lowered to the coarser one.
  if (state.Scale() != dp.Scale()) {
    auto [hi, lo] = expo::HiLo(state, dp, [](const P& p) { return p.Scale(); });
    // Both sides are lowered before SetScale, because hi.Scale() is the starting scale of each
    // call.
    expo::Downscale(hi.Positive(), hi.Scale(), lo.Scale());
    expo::Downscale(hi.Negative(), hi.Scale(), lo.Scale());
    hi.SetScale(lo.Scale());
  }
  // The bucket limit on each side.
  int64_t s = state.Scale();
  // All four bucket sets share one scale, so the stricter side decides. Ranges 0 to 150 and 100 to
  // 250 together span 250 buckets; one halving gives 125, which fits, so scale 5 becomes 4.
  int64_t target = std::min(expo::Limit(kMaxBuckets, s, state.Positive(), dp.Positive()),
                            expo::Limit(kMaxBuckets, s, state.Negative(), dp.Negative()));
  if (target != s) {
    for (auto b : {state.Positive(), state.Negative(), dp.Positive(), dp.Negative()}) expo::Downscale(b, s, target);
    state.SetScale(ToScale(target));
    dp.SetScale(ToScale(target));
  }
  // The point with the lower zero threshold is widened to the other's.
  if (state.ZeroThreshold() != dp.ZeroThreshold()) {
    // This needs the common scale from above and must precede the sums below, because WidenZero
    // moves bucket counts into the zero count of the point it widens. It rounds the threshold up
    // to a bucket boundary, so the two thresholds may still differ afterwards.
    auto [hi, lo] = expo::HiLo(state, dp, [](const P& p) { return p.ZeroThreshold(); });
    expo::WidenZero(lo, hi.ZeroThreshold());
  }
  expo::Merge(state.Positive(), dp.Positive());
  expo::Merge(state.Negative(), dp.Negative());
  state.SetCount(state.Count() + dp.Count());
  state.SetZeroCount(state.ZeroCount() + dp.ZeroCount());
  AddStats(state, dp);
  return {};
}

}  // namespace quarnel::deltatocumulative::data
