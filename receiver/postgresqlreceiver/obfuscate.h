// The statement texts that the query events carry, with their literals
// replaced (PostgreSQL dialect; NULL and boolean literals kept).
//
// A text that cannot be obfuscated gives the empty text and the log entry
// "failed to obfuscate query" with the fields "query_length" (bytes) and
// "query_hash" (16 hex digits, keyed per process: equal texts match within
// one run of the agent, and no dictionary of statements recovers a text
// from it) and "error". The text itself never reaches the log: the
// statements of pg_stat_activity hold literals, passwords of ALTER ROLE
// among them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace quarnel::postgresqlreceiver {

std::string ObfuscateQueryText(std::string_view query, const Logger& logger, Level level);

// The keyed hash of the log entry above.
std::string QueryTextHash(std::string_view query);

}  // namespace quarnel::postgresqlreceiver
