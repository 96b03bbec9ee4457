// Where a JSON value ends, found by its quotes, escapes and brackets alone,
// for readers that split a large document into values parsed each on its
// own (so that no parser's buffers grow to the whole document). The value
// itself is not checked: the parse of its extent does that.
//
//   size_t i = SkipJsonSpace(body, 0);
//   size_t end = JsonValueEnd(body, i);   // body.substr(i, end - i) is the value
//   if (end == kJsonNoEnd) ...            // a text or a bracket still open
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel {

inline constexpr size_t kJsonNoEnd = std::string_view::npos;

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte from i on that is not JSON white space (b.size() if none).
inline size_t SkipJsonSpace(std::string_view b, size_t i) {
  while (i < b.size() && IsJsonSpace(b[i])) ++i;
  return i;
}

// Just past the value that starts at b[i] (not white space): past a text's
// closing quote (escaped quotes left out), past the bracket that closes an
// object's or an array's (brackets inside texts left out, any bracket
// closing any), or, for anything else, at the first white space or
// structural byte (`,:[]{}"`) after i or at b.size(): a scalar's run, empty
// when b[i] is itself such a byte. kJsonNoEnd when a text or a bracket is
// still open at b's end, or i >= b.size(). Brackets are followed 64 bytes at
// a time.
size_t JsonValueEnd(std::string_view b, size_t i);

}  // namespace quarnel
