// Bucket arithmetic of exponential histogram points: counts by absolute
// index, cutting and merging bucket sets, lowering the scale, choosing a
// scale that keeps a merge within a bucket limit, value-to-bucket mapping and
// widening the zero bucket.
//
// At scale s the base is 2^(2^-s); bucket i holds the values v with
// base^i < v <= base^(i+1). The count at list position p of a set belongs to
// the absolute index offset + p.
//
// Every change writes through the point's batch and aborts on read-only data.
// Broken preconditions (Slice bounds, an upward Downscale, a narrowing
// WidenZero) are programming errors and abort (Misuse) with their message.
//
// Cost follows the stored counts: the zero-skipping and summing steps jump
// to the first and last non-zero count of each set instead of walking
// absolute indices, whatever the offsets.
#pragma once

#include <cmath>
#include <cstdint>

#include "tdata/tmetric/views.gen.h"

namespace quarnel::deltatocumulative::expo {

using Buckets = tmetric::ExponentialHistogramDataPointBuckets;
using DataPoint = tmetric::ExponentialHistogramDataPoint;

// A bucket set addressed by absolute index.
class Absolute {
 public:
  explicit Absolute(Buckets b) : b_(b) {}

  int64_t Lower() const { return b_.Offset(); }
  int64_t Upper() const { return int64_t{b_.Offset()} + b_.BucketCounts().Len(); }

  // The count at absolute index i; 0 outside the set.
  uint64_t Abs(int64_t i) const;
  // Keeps the absolute indices [from, to). Aborts with
  // "bad bounds: must be from<=to (got %d<=%d)" or
  // "%d:%d is out of bounds for %d:%d".
  void Slice(int64_t from, int64_t to) const;

 private:
  Buckets b_;
};

// Adds b into a (b is unchanged); buckets zero in both at either end are
// dropped, inner zeros kept. The offset stays within 32 bits: a span whose
// first non-zero index lies above the largest offset keeps leading zeros.
void Merge(Buckets a, Buckets b);

// A scale and its value-to-bucket mapping.
struct Scale {
  int32_t s = 0;

  // The bucket holding the positive value v; saturated to +-2^62. Values
  // without a bucket (zero, negative, NaN) give -2^62, +inf gives 2^62.
  int64_t Idx(double v) const;
  // The limits (lower, upper) of bucket i.
  std::pair<double, double> Bounds(int64_t i) const;
};

// Lowers by one, in place: buckets 2j and 2j+1 merge into j; the list keeps
// its length, its tail zeroed.
void Collapse(Buckets b);
// Lowers b's scale from `from` to `to` by repeated Collapse; aborts with
// "cannot upscale without introducing error (%d -> %d)" when from < to. Stops
// once further collapses cannot change the set (at most 64 of them), so a
// distance of billions of scales costs what 64 collapses cost.
void Downscale(Buckets b, int64_t from, int64_t to);

// The highest scale <= scale at which the merge of a and b spans at most
// `maximum` buckets. Computed in 64 bits: it may lie below the 32-bit range.
int64_t Limit(int64_t maximum, int64_t scale, Buckets a, Buckets b);

// Moves the buckets of dp within `width` into its zero count and raises its
// zero threshold to the upper limit of the bucket holding width. Aborts with
// "min must be larger than current threshold (%f)" when width is lower than
// the threshold.
void WidenZero(DataPoint dp, double width);

// (hi, lo) of two points by key: (b, a) when key(a) orders before key(b),
// else (a, b). Double keys order NaN before every number.
template <class P, class Key>
std::pair<P, P> HiLo(P a, P b, Key key) {
  auto ka = key(a);
  auto kb = key(b);
  bool before;
  if constexpr (std::is_floating_point_v<decltype(ka)>) {
    before = std::isnan(ka) ? !std::isnan(kb) : (!std::isnan(kb) && ka < kb);
  } else {
    before = ka < kb;
  }
  if (before) return {b, a};
  return {a, b};
}

}  // namespace quarnel::deltatocumulative::expo
