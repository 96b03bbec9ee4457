/*
 * Checks a text in two passes. The first ORs all its bytes together and accepts at once when no
 * high bit is set; the second walks the text sequence by sequence, testing lead byte, length,
 * continuation bytes and the decoded value.
 */
#include "internal/base/utf8.h"

#include <cstring>

namespace quarnel {

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* e = p + s.size();
  // Names and values are mostly short and ASCII: one look at all the bytes.
  {
    uint64_t acc = 0;
    size_t n = s.size();
    if (n >= 8) {
      uint64_t w;
      for (size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        acc |= w;
      }
      // The tail read overlaps the loop's reads unless the size divides by eight: with 11 bytes
      // the loop covers 0 to 7 and this covers 3 to 10.
      std::memcpy(&w, e - 8, 8);
      acc |= w;
    } else {
      for (size_t i = 0; i < n; ++i) acc |= p[i];
    }
    if ((acc & 0x8080808080808080ULL) == 0) return true;
  }
  while (p < e) {
    // Eight ASCII bytes at a time.
    if (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // n counts only the bytes after the lead, so n + 1 must remain or p[k] would run past the end.
    if (static_cast<size_t>(e - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

}  // namespace quarnel
