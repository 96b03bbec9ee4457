// The "file" provider: file:PATH reads a local file.
#pragma once

#include <string>
#include <string_view>

#include "cfgmap/provider.h"

namespace quarnel::cfgmap::fileprovider {

inline constexpr std::string_view kSchemeName = "file";

ProviderFactory NewFactory();

// Lexical clean-up of a path: repeated "/" collapse, "." elements go, ".."
// removes the element before it; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace quarnel::cfgmap::fileprovider
