#include "tsl/tslfuncs/utf8_text.h"

#include "internal/base/utf8.h"

namespace quarnel::tsl::tslfuncs {

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Utf8Rune r = DecodeUtf8(s, begin);
    if (!r.valid || !IsUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  // The end of the last character that is no space.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    Utf8Rune r = DecodeUtf8(s, i);
    i += r.len;
    if (!r.valid || !IsUnicodeSpace(r.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quarnel::tsl::tslfuncs
