#include "internal/base/json_extent.h"

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quarnel {

namespace {

constexpr std::array<bool, 256> ByteClass(std::string_view of) {
  std::array<bool, 256> t{};
  for (char c : of) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kScalarEnd = ByteClass(" \t\n\r,:]}[{\"");
constexpr std::array<bool, 256> kStringStop = ByteClass("\"\\");

// From just after a text's opening quote to past its closing one.
size_t TextEnd(std::string_view b, size_t at) {
  for (;;) {
    while (at < b.size() && !kStringStop[static_cast<unsigned char>(b[at])]) ++at;
    if (at >= b.size()) return kJsonNoEnd;
    if (b[at] == '"') return at + 1;
    at += 2;  // a backslash and the byte it escapes
  }
}

// From an opening bracket to past its closing one, 64 bytes at a time:
// masks of the quotes (less the escaped ones), of the bytes inside texts
// (the quotes' running parity) and of the brackets outside texts, whose
// depth is then followed bracket by bracket.
size_t ContainerEnd(std::string_view b, size_t at) {
  const char* const begin = b.data();
  const size_t n = b.size();
  size_t depth = 0;
  bool escaped_next = false;  // the block's first byte follows a lone backslash
  uint64_t in_text = 0;       // all ones when the block starts inside a text
  alignas(16) char tail[64];
  while (at < n) {
    const char* block = begin + at;
    if (n - at < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, n - at);
      block = tail;
    }
    uint64_t quote = 0, backslash = 0, open = 0, close = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
      const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // '[' as '{', ']' as '}'
      const auto bits = [&](__m128i eq) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
      };
      quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
      close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    }
    if (backslash != 0 || escaped_next) {
      // Rare: the bytes escaped, each after a backslash not itself escaped.
      uint64_t escaped = 0;
      for (int k = 0; k < 64; ++k) {
        if (escaped_next) {
          escaped |= uint64_t{1} << k;
          escaped_next = false;
        } else if ((backslash >> k) & 1) {
          escaped_next = true;
        }
      }
      quote &= ~escaped;
    }
    uint64_t parity = quote;  // bit k: odd number of quotes up to k
    for (int shift = 1; shift < 64; shift *= 2) parity ^= parity << shift;
    parity ^= in_text;
    in_text = static_cast<uint64_t>(static_cast<int64_t>(parity) >> 63);
    for (uint64_t brackets = (open | close) & ~parity; brackets != 0; brackets &= brackets - 1) {
      const int k = __builtin_ctzll(brackets);
      if ((open >> k) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return at + static_cast<size_t>(k) + 1;
      }
    }
    at += 64;
  }
  return kJsonNoEnd;
}

}  // namespace

size_t JsonValueEnd(std::string_view b, size_t i) {
  if (i >= b.size()) return kJsonNoEnd;
  const char c = b[i];
  if (c == '"') return TextEnd(b, i + 1);
  if (c == '{' || c == '[') return ContainerEnd(b, i);
  while (i < b.size() && !kScalarEnd[static_cast<unsigned char>(b[i])]) ++i;
  return i;
}

}  // namespace quarnel
