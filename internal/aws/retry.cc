/*
 * Computes the wait before a retry and draws the random factor that spreads such waits.
 */
#include "internal/aws/retry.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace quarnel::aws {

std::chrono::nanoseconds BackoffDelay(int attempt, std::chrono::nanoseconds max, double jitter) {
  // The clamp keeps the shift inside int64_t. With max 20 s, attempt 3 is bounded by 8 s and
  // attempt 5 by 20 s, not 32.
  const double cap = std::min<double>(std::chrono::duration<double>(max).count(),
                                      static_cast<double>(int64_t{1} << std::clamp(attempt, 0, 30)));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(jitter * cap));
}

double ThreadJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

}  // namespace quarnel::aws
