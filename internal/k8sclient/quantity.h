// Resource quantities of the cluster API ("100m", "1Gi", "1e3", "-2.5k").
//
//   Result<Quantity> q = ParseQuantity("250m");
//   q->MilliValue() == 250; q->Value() == 1;   // Value rounds up
//
// Form: an optional sign, digits with at most one decimal point (at least
// one digit), then one suffix: a binary one (Ki Mi Gi Ti Pi Ei, powers of
// 1024), a decimal one (n u m k M G T P E, or none), or a decimal exponent
// ("e3", "E-2"). Anything else fails with "invalid quantity \"<text>\"".
// Values past the signed 64-bit range saturate at its bounds; at most 36
// significant digits are read exactly (more fail, as above).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::k8sclient {

class Quantity {
 public:
  Quantity() = default;
  // The value rounded up to a whole unit.
  int64_t Value() const { return value_; }
  // The value in thousandths of a unit, rounded up.
  int64_t MilliValue() const { return milli_; }
  double AsDouble() const { return approx_; }

 private:
  friend Result<Quantity> ParseQuantity(std::string_view text);
  int64_t value_ = 0;
  int64_t milli_ = 0;
  double approx_ = 0;
};

Result<Quantity> ParseQuantity(std::string_view text);

}  // namespace quarnel::k8sclient
