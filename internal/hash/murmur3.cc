/*
 * Computes both MurmurHash3 variants in one pass over the data. Each starts its state from the
 * seed, mixes in the whole blocks, folds in the leftover bytes through a switch that falls
 * through, then adds the length and runs a final mix. The state lives in local variables, so calls
 * do not affect one another. The order of the multiplications, rotations and additions is part of
 * the result: changing it changes the hashes.
 */
#include "internal/hash/murmur3.h"

#include <cstring>

namespace quarnel::hash {
namespace {

// r must stay within 1 to 31, since a shift by the full width is undefined; the callers pass 13
// and 15.
uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint64_t Rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Built byte by byte, so neither alignment nor host byte order matters: 01 02 03 04 loads as
// 0x04030201.
uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Load64(const unsigned char* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }

// Each step can be undone, so different inputs stay different; zero stays zero.
uint32_t Fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

uint64_t Fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

}  // namespace

uint32_t Murmur3Hash32(std::string_view data, uint32_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t blocks = n / 4;
  constexpr uint32_t kC1 = 0xcc9e2d51u;
  constexpr uint32_t kC2 = 0x1b873593u;
  uint32_t h = seed;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k = Load32(p + i * 4);
    k *= kC1;
    k = Rotl32(k, 15);
    k *= kC2;
    h ^= k;
    h = Rotl32(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = p + blocks * 4;
  uint32_t k = 0;
  // For 7 bytes there is one block and a tail of 3: entry is at case 3, and the three bytes fill
  // bits 0 to 23 of k. With no tail no case matches and h is left alone.
  switch (n & 3) {
    case 3: k ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= kC1;
      k = Rotl32(k, 15);
      k *= kC2;
      h ^= k;
  }
  // Zero tail bytes leave k at 0, so without the length an empty input and a single zero byte
  // would hash alike.
  h ^= static_cast<uint32_t>(n);
  return Fmix32(h);
}

Hash128 Murmur3Hash128(std::string_view data, uint32_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t blocks = n / 16;
  constexpr uint64_t kC1 = 0x87c37b91114253d5ull;
  constexpr uint64_t kC2 = 0x4cf5ad432745937full;
  uint64_t h1 = seed;
  uint64_t h2 = seed;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1 = Load64(p + i * 16);
    uint64_t k2 = Load64(p + i * 16 + 8);
    k1 *= kC1;
    k1 = Rotl64(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
    h1 = Rotl64(h1, 27);
    // The halves feed each other: h1 takes the old h2, and h2 below takes the new h1.
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= kC2;
    k2 = Rotl64(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
    h2 = Rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const unsigned char* tail = p + blocks * 16;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // Tail bytes 0 to 7 go to k1 and 8 to 14 to k2. A tail of 10 enters at case 10, finishes k2 at
  // case 9, then falls on to gather k1.
  switch (n & 15) {
    case 15: k2 ^= uint64_t{tail[14]} << 48; [[fallthrough]];
    case 14: k2 ^= uint64_t{tail[13]} << 40; [[fallthrough]];
    case 13: k2 ^= uint64_t{tail[12]} << 32; [[fallthrough]];
    case 12: k2 ^= uint64_t{tail[11]} << 24; [[fallthrough]];
    case 11: k2 ^= uint64_t{tail[10]} << 16; [[fallthrough]];
    case 10: k2 ^= uint64_t{tail[9]} << 8; [[fallthrough]];
    case 9:
      k2 ^= uint64_t{tail[8]};
      k2 *= kC2;
      k2 = Rotl64(k2, 33);
      k2 *= kC1;
      h2 ^= k2;
      [[fallthrough]];
    case 8: k1 ^= uint64_t{tail[7]} << 56; [[fallthrough]];
    case 7: k1 ^= uint64_t{tail[6]} << 48; [[fallthrough]];
    case 6: k1 ^= uint64_t{tail[5]} << 40; [[fallthrough]];
    case 5: k1 ^= uint64_t{tail[4]} << 32; [[fallthrough]];
    case 4: k1 ^= uint64_t{tail[3]} << 24; [[fallthrough]];
    case 3: k1 ^= uint64_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= uint64_t{tail[1]} << 8; [[fallthrough]];
    case 1:
      k1 ^= uint64_t{tail[0]};
      k1 *= kC1;
      k1 = Rotl64(k1, 31);
      k1 *= kC2;
      h1 ^= k1;
  }
  h1 ^= n;
  h2 ^= n;
  // The second sum uses the updated h1: halves 1 and 2 become 3 and 5.
  h1 += h2;
  h2 += h1;
  h1 = Fmix64(h1);
  h2 = Fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace quarnel::hash
