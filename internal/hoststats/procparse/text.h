// Text helpers the host statistics parsers share: lines, white-space fields,
// unsigned decimal numbers and line errors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::procparse {

// Space, tab, newline, carriage return, vertical tab, form feed.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without leading and trailing white space.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line, number) for each line of text (number counts from 1), the
// newline removed; a last line without newline counts, an empty text has none.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    f(line, ++number);
  }
}

// The fields of a line split at runs of white space, appended to out.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

enum class NumberStatus { kOk, kSyntax, kRange };

// An unsigned decimal: one or more digits, no sign, at most 2^64 - 1.
NumberStatus ParseUint64(std::string_view s, uint64_t& out);
// A decimal with an optional leading '-' or '+', within signed 64 bits.
NumberStatus ParseInt64(std::string_view s, int64_t& out);
// An unsigned hexadecimal number (digits and a-f or A-F, no prefix).
NumberStatus ParseHex64(std::string_view s, uint64_t& out);

// The errors of the lines of one file, joined with "; " in line order:
// "<path>:<line>: <what>". After kMaxKept errors the rest are only counted
// ("... and N more"), so a garbage file of many lines stays one short error.
class LineErrors {
 public:
  static constexpr size_t kMaxKept = 8;
  explicit LineErrors(std::string_view path) : path_(path) {}
  void Add(size_t line, std::string_view what);
  bool empty() const { return errs_.empty(); }
  // Empty when nothing was added.
  Error Take();

 private:
  std::string_view path_;
  std::vector<Error> errs_;
  size_t dropped_ = 0;
};

}  // namespace quarnel::procparse
