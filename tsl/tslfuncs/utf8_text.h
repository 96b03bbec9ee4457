// UTF-8 decoding as the text functions of this folder read it: a byte that
// does not start a valid sequence (a stray continuation byte, a truncated,
// overlong or surrogate sequence) is one character of its own, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::tsl::tslfuncs {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t code = 0;
  size_t size = 0;  // bytes taken, 1 to 4
  bool valid = false;
};

// The character that starts at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);

void AppendRune(std::string& out, char32_t code);

// The White_Space property of Unicode.
bool IsUnicodeSpace(char32_t c);

// s without its leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace quarnel::tsl::tslfuncs
