// Conversion of one exponential histogram point into the counts of explicit
// buckets: every source bucket's count (and the zero count) goes to the
// explicit buckets its value range overlaps, by a distribution mode.
//
//   ExpPoint p{.count = 4, .scale = 0, .positive = {3, counts}};
//   Result<std::vector<uint64_t>> c = ToExplicit(p, bounds, "uniform");
//
// Modes: "upper" (the bucket holding the range's upper boundary),
// "midpoint" (the bucket holding its midpoint), "uniform" (in proportion to
// the overlap, cumulative shares rounded up), "random" (as uniform, rounded
// up with a probability equal to the fractional part). Explicit count i
// holds the values above bound i-1 up to and including bound i.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::expohisto {

// The buckets of one sign: bucket `offset + j` holds counts[j].
struct ExpBuckets {
  int32_t offset = 0;
  std::span<const uint64_t> counts;
};

struct ExpPoint {
  uint64_t count = 0;
  int32_t scale = 0;
  uint64_t zero_count = 0;
  double zero_threshold = 0;
  ExpBuckets positive;
  ExpBuckets negative;
};

// Uniform 64-bit numbers for the "random" mode; empty: a generator of the
// calling thread seeded from the system.
using Random64 = std::function<uint64_t()>;

// The explicit counts (bounds + 1 of them) or the first error: the bounds
// (empty, NaN, not strictly increasing), the mode, the zero threshold, the
// scale, counts that overflow or disagree with the point's count, and
// bucket boundaries that do not exist.
Result<std::vector<uint64_t>> ToExplicit(const ExpPoint& p, std::span<const double> bounds, std::string_view mode,
                                         const Random64& random = {});

// The share of `count` up to `fraction` (0 to 1), rounded by the offset r:
// up when r is 2^64 - 1, up with the fractional part's probability when r
// is uniformly random.
uint64_t RoundedPrefix(uint64_t count, uint64_t r, double fraction);

// A double in the fewest digits that read back, in exponent form (1e-05,
// 1e+06) below 0.0001 and from 1e+06; "+Inf", "-Inf", "NaN".
std::string FormatShortest(double v);

}  // namespace quarnel::expohisto
