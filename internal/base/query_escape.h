// Percent-encoding of URL parts: query components (keys and values of
// "k=v&k2=v2", where a space is written "+"), paths, and any other part
// through the set of bytes it keeps. A byte that is not kept is written
// "%XX" with upper-case digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel {

// A set of bytes: those an escaper leaves as they are.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view bytes) { Add(bytes); }
  // The bytes for which keep(byte) holds.
  template <class Pred>
  static constexpr ByteSet Where(Pred keep) {
    ByteSet s;
    for (int c = 0; c < 256; ++c) {
      if (keep(static_cast<unsigned char>(c))) s.bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
    return s;
  }
  // This set and the given bytes.
  constexpr ByteSet With(std::string_view bytes) const {
    ByteSet s = *this;
    s.Add(bytes);
    return s;
  }
  constexpr bool Has(unsigned char c) const { return ((bits_[c >> 6] >> (c & 63)) & 1) != 0; }

 private:
  constexpr void Add(std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  uint64_t bits_[4] = {};
};

// RFC 3986's unreserved characters: ASCII letters, digits and "-._~".
inline constexpr ByteSet kUnreservedBytes{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"};
// What a URL path keeps: the unreserved characters, the sub-delimiters
// "!$&'()*+,;=", ":", "@" and "/".
inline constexpr ByteSet kPathBytes = kUnreservedBytes.With("!$&'()*+,;=:@/");

// s with every byte outside keep written "%XX" (by default all but the
// unreserved characters).
std::string PercentEscape(std::string_view s, const ByteSet& keep = kUnreservedBytes);

// A URL path: PercentEscape with kPathBytes, so "/" separates segments and
// "?", "#", "%", spaces and bytes outside ASCII are escaped.
std::string PathEscape(std::string_view s);

// Letters, digits and "-_.~" stay; a space becomes "+"; any other byte "%XX"
// (upper-case digits).
std::string QueryEscape(std::string_view s);

// The reverse: "+" is a space, "%XX" the byte; false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);

}  // namespace quarnel
