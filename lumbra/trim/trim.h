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

// What ToLength (max_length > 0) does with the answer `a` the split
// function gave for `data`: `a` becomes its answer.
void BoundLength(size_t max_length, std::string_view data, split::Answer& a);

// What ToLengthWithTruncate does, with the length of the data it saw at its
// previous call (one per split function).
class Truncator {
 public:
  Truncator(size_t max_length, std::shared_ptr<bool> skipping) : max_(max_length), skipping_(std::move(skipping)) {}
  void Apply(std::string_view data, bool at_eof, split::Answer& a);

 private:
  size_t max_;
  std::shared_ptr<bool> skipping_;
  size_t previous_ = 0;
};

}  // namespace quarnel::trim
