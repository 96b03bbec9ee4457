// Recognising gzip files by their first two bytes.
#pragma once

#include <string_view>

#include "internal/base/log.h"

namespace quarnel::fileconsumer::fingerprint {

// True when the file begins with 0x1f 0x8b. A shorter file is not gzip;
// other read failures are logged "error reading file: %s: %s".
bool IsGzipFile(int fd, std::string_view name, const Logger& logger);

}  // namespace quarnel::fileconsumer::fingerprint
