// Rounding helpers of the host scrapers: to the nearest whole number,
// halves away from zero, in double precision.
#pragma once

#include <cstdint>

namespace quarnel::precision {

// count units of unit_nanos nanoseconds as seconds (1,500 ms gives 1.5).
double Scale(uint64_t count, uint64_t unit_nanos);
// part / whole rounded to floor(log10(max(part, whole))) + 1 decimals (at
// least 1): 1 of 3 gives 0.3, 1,234 of 5,678 gives 0.2173.
double RoundRatio(double part, double whole);
// The plain quotient for a total of 0 (infinity, or NaN for 0 of 0);
// otherwise RoundRatio.
double Ratio(uint64_t part, uint64_t total);

}  // namespace quarnel::precision
