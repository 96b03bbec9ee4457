// The texts of the benchmark requests that statement and codec benchmarks
// share: identifiers from a seed, and the body of tailed record i (a
// Spring-style application line of 280 to 320 bytes).
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::otlpbench {

// n pseudo-random bytes from seed.
std::string Id(int n, uint64_t seed);
// Lower-case hexadecimal.
std::string Hex(const std::string& bytes);
// A UUID's text form from seed.
std::string Uuid(uint64_t seed);
// The body of the i-th tailed record (requests.h, "tailed").
std::string TailedLine(int i);

}  // namespace quarnel::otlpbench
