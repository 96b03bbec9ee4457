// Text helpers of the string and case converters over internal/base/utf8.h.
#pragma once

#include <string_view>

namespace quarnel::tsl::tslfuncs {

// s without its leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace quarnel::tsl::tslfuncs
