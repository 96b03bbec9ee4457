// The "file" provider: file:PATH reads a local file.
//
// Only regular files are read, and at most max_size bytes of them (the
// limit of the http provider's body); anything else fails with "unable to
// read the file %v: %w": a missing file, a directory, a FIFO, a device, a
// read error, or a file over the limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cfgmap/provider.h"

namespace quarnel::cfgmap::fileprovider {

inline constexpr std::string_view kSchemeName = "file";

inline constexpr size_t kMaxFileSize = size_t(16) << 20;

ProviderFactory NewFactory(size_t max_size = kMaxFileSize);

// Lexical clean-up of a path: repeated "/" collapse, "." elements go, ".."
// removes the element before it; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace quarnel::cfgmap::fileprovider
