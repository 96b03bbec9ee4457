/*
 * Converts counts to seconds and rounds ratios to a number of decimals that grows with the
 * operands.
 */
#include "receiver/hostmetricsreceiver/internal/precision/precision.h"

#include <algorithm>
#include <cmath>

namespace quarnel::precision {

double Scale(uint64_t count, uint64_t unit_nanos) {
  // Integer division: unit_nanos must be 1 to 1,000,000,000, as a larger unit gives a factor of 0.
  // Milliseconds give 1,000.
  const uint64_t factor = 1'000'000'000ULL / unit_nanos;
  const double f = static_cast<double>(factor);
  return std::round(static_cast<double>(count) / f * f) / f;
}

double RoundRatio(double part, double whole) {
  // For 1,234 of 5,678, log10 is about 3.75, so k is 4 and 2173.3 rounds to 2173, giving 0.2173.
  // The larger operand must be above 0.
  int k = static_cast<int>(std::floor(std::log10(std::max(part, whole)))) + 1;
  // Reached when both operands are below 1.
  if (k < 1) k = 1;
  const double scale = std::pow(10.0, k);
  return std::round(part / whole * scale) / scale;
}

double Ratio(uint64_t part, uint64_t total) {
  if (total == 0) return static_cast<double>(part) / static_cast<double>(total);
  return RoundRatio(static_cast<double>(part), static_cast<double>(total));
}

}  // namespace quarnel::precision
