// Bucket-index mappings of exponential histograms: bucket i of scale s
// covers the values in (base^i, base^(i+1)] with base = 2^(2^-s).
//
//   Result<const Mapping*> m = NewMapping(3);   // scales 1 to 20, cached
//   const Mapping& e = ExponentMapping(-2);     // scales -10 to 0, fixed
//   int32_t i = (*m)->MapToIndex(3.5);
//   Result<double> lo = (*m)->LowerBoundary(i);
//
// LowerBoundary fails with "underflow" or "overflow" outside the indexes
// whose boundary is a double. Mappings are immutable and shared.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace quarnel::expohisto {

inline constexpr int32_t kMinScale = -10;
inline constexpr int32_t kMaxScale = 20;

class Mapping {
 public:
  virtual ~Mapping() = default;
  virtual Result<double> LowerBoundary(int32_t index) const = 0;
  // The index of the bucket holding a positive value.
  virtual int32_t MapToIndex(double value) const = 0;
  virtual int32_t Scale() const = 0;
};

// The mapping of a scale from 1 to 20, made on first use; other scales fail
// with "scale out of bounds".
Result<const Mapping*> NewMapping(int32_t scale);

// The mapping of a scale from -10 to 0 (the caller checks the range).
const Mapping& ExponentMapping(int32_t scale);

// The mapping of any scale from -10 to 20: "scale too low" below,
// "scale out of bounds" above.
Result<const Mapping*> MappingForScale(int32_t scale);

}  // namespace quarnel::expohisto
