// Trimming of whitespace around tokens, and the length limits of tokens.
// Whitespace is exactly space, tab, line feed and carriage return.
#pragma once

#include <memory>
#include <string_view>

#include "lumbra/split/split.h"

namespace quarnel::trim {

using Func = std::string_view (*)(std::string_view);

std::string_view Nop(std::string_view in);
std::string_view Leading(std::string_view in);
std::string_view Trailing(std::string_view in);
std::string_view Whitespace(std::string_view in);

// The keys sit directly in the input's own configuration.
struct Config {
  bool preserve_leading_whitespaces = false;
  bool preserve_trailing_whitespaces = false;

  // Both kept: Nop; leading kept: Trailing; trailing kept: Leading;
  // neither: Whitespace.
  trim::Func Func() const;
};

// The split function with its tokens trimmed; itself when trim is null.
split::SplitFunc WithFunc(split::SplitFunc s, Func trim);

// Tokens of at most max_length bytes; itself when max_length <= 0.
split::SplitFunc ToLength(split::SplitFunc s, int64_t max_length);

// As ToLength, but the rest of an overlong record is dropped: *skipping is
// set while it is, and belongs to the caller (saved with its checkpoint).
split::SplitFunc ToLengthWithTruncate(split::SplitFunc s, int64_t max_length, std::shared_ptr<bool> skipping);

}  // namespace quarnel::trim
