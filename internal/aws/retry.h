// The back-off of the AWS clients' standard retry: full jitter over an
// exponential bound of 2^attempt seconds, never above max.
#pragma once

#include <chrono>

namespace quarnel::aws {

// jitter in [0, 1); attempt 0 is the wait after the first failure.
std::chrono::nanoseconds BackoffDelay(int attempt, std::chrono::nanoseconds max, double jitter);
// Uniform in [0, 1), from a generator of the calling thread.
double ThreadJitter();

}  // namespace quarnel::aws
