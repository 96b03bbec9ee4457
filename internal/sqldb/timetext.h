// Points in time as SQL servers write them and as RFC 3339 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/sqldb/sqldb.h"

namespace quarnel::sqldb {

// Reads "YYYY-MM-DD", optionally followed by " HH:MM:SS" or "THH:MM:SS",
// a fraction of up to nine digits, and an offset ("Z", "+HH", "+HH:MM",
// "+HH:MM:SS"); without an offset the time is UTC. Nothing for other text.
std::optional<Timestamp> ParseSqlTimestamp(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros and a bare point
// dropped), "Z" for UTC, else the offset as +HH:MM.
std::string FormatRfc3339(const Timestamp& t);

}  // namespace quarnel::sqldb
