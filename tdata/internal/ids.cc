/*
 * Writes identifier bytes as a quoted JSON string of hex digits and reads them back; the decoder
 * takes the content without the quotes.
 */
#include "tdata/internal/ids.h"

#include <fmt/format.h>

namespace quarnel::tdata::idwire {

void AppendHexJson(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  out.push_back('"');
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  // Where char is signed, a byte such as 0xC3 would otherwise widen to a huge number instead of
  // printing as U+00C3.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    return Errorf("invalid identifier: invalid hex byte U+{:04X} '{}'", static_cast<unsigned>(u), c);
  }
  return Errorf("invalid identifier: invalid hex byte U+{:04X}", static_cast<unsigned>(u));
}

}  // namespace

Error DecodeHexJson(std::string_view text, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  if (text.empty()) return {};
  // The division drops an odd digit: with n = 16, 33 digits pass here and fail after the loop,
  // while 31 give 15 and fail now.
  if (text.size() / 2 != n) return Error::New("invalid identifier: length mismatch");
  // Pairs first: bytes decoded before a bad digit stay.
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigit(text[2 * i]);
    if (hi < 0) return InvalidByte(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (lo < 0) return InvalidByte(text[2 * i + 1]);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad last digit is reported ahead of the odd length; all n bytes are already written.
    if (HexDigit(text.back()) < 0) return InvalidByte(text.back());
    return Error::New("invalid identifier: odd length hex string");
  }
  return {};
}

}  // namespace quarnel::tdata::idwire
