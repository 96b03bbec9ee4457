// Text helpers shared by component and pipeline identifiers.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarnel::component::internal {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Checks an instance name: at most 1024 bytes and made only of characters
// that are not separators, control/format/private-use characters or symbols.
// Invalid UTF-8 counts as U+FFFD, a symbol, and fails.
//   "name %q is longer than 1024 characters (%d characters)"
//   "invalid character(s) in name %q"
Error CheckName(std::string_view name);

// The two messages of an identifier whose parts around "/" are empty, and
// the wrapping of a part's error: "in %q id: %w".
Error EmptyBeforeSlash(std::string_view text);
Error EmptyAfterSlash(std::string_view text);
Error IDEmpty();
Error InID(std::string_view quoted_part, const Error& err);

// Simple Unicode lower-casing that yields "" when the result is not ASCII.
std::string AsciiLowerOrEmpty(std::string_view s);

}  // namespace quarnel::component::internal
