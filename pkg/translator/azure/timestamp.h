// Time texts of Azure documents: configured layouts in the reference-date
// notation first, then ISO 8601 (a text without zone is UTC).
//
//   Result<int64_t> ns = AsTimestamp("2024-05-01T10:00:00.5Z", {});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::azure {

// Nanoseconds since the Unix epoch of text: the first of layouts that reads
// the whole text wins; with none, the ISO 8601 reader's result.
Result<int64_t> AsTimestamp(std::string_view text, const std::vector<std::string>& layouts);

// ISO 8601 date and time: "2024-05-01", "2024-05-01T10:00", "2024-05-01T10:00:00",
// with an optional fraction of the second (point or comma) and an optional
// zone ("Z", "+02", "+0200", "+02:00"); "T" may be a space. No zone is UTC.
Result<int64_t> ParseIso8601(std::string_view text);

}  // namespace quarnel::azure
