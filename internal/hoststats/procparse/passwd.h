// User names by user ID from a passwd file ("<HOST_ETC>/passwd").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace quarnel::procparse {

// Adds "name:password:uid:gid:gecos:home:shell" lines to by_uid; the first
// line of a user ID wins. Comments ("#"), blank lines and NIS lines ("+",
// "-") are skipped; a line with too few fields or a bad user ID is
// reported ("<path>:<line>: ...") and skipped.
Error ParsePasswd(std::string_view text, std::unordered_map<uint32_t, std::string>& by_uid,
                  std::string_view path = "/etc/passwd");

}  // namespace quarnel::procparse
