// A double as a 64-bit integer, truncated toward zero and saturated: values
// beyond the range give its ends, NaN gives 0. A plain conversion of an
// out-of-range double is undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quarnel::aggregateutil {

inline int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace quarnel::aggregateutil
