// FNV-1a, 32 and 64 bits, with the standard offset bases and primes.
//
// Each byte is mixed in as h = (h ^ byte) * prime. The streaming form takes
// the running value, so a caller can hash several pieces as one input.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::hash {

inline constexpr uint32_t kFnv32Offset = 2166136261u;
inline constexpr uint32_t kFnv32Prime = 16777619u;
inline constexpr uint64_t kFnv64Offset = 14695981039346656037ull;
inline constexpr uint64_t kFnv64Prime = 1099511628211ull;

// The running 64-bit value h with the bytes of data mixed in.
constexpr uint64_t Fnv1a64(uint64_t h, std::string_view data) {
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv64Prime;
  }
  return h;
}

constexpr uint64_t Fnv1a64(std::string_view data) { return Fnv1a64(kFnv64Offset, data); }

constexpr uint32_t Fnv1a32(uint32_t h, std::string_view data) {
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv32Prime;
  }
  return h;
}

constexpr uint32_t Fnv1a32(std::string_view data) { return Fnv1a32(kFnv32Offset, data); }

}  // namespace quarnel::hash
