// MurmurHash3: the x86 32-bit and the x64 128-bit variants, with a seed.
//
// Results equal the reference algorithm's on every input (little-endian
// block reads whatever the alignment of the data).
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::hash {

uint32_t Murmur3Hash32(std::string_view data, uint32_t seed = 0);

// The two 64-bit halves h1 and h2, in the reference's output order.
struct Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

// The x64 variant; the seed starts both halves.
Hash128 Murmur3Hash128(std::string_view data, uint32_t seed = 0);

}  // namespace quarnel::hash
