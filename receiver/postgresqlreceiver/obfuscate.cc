/*
 * Replaces the literals in statement texts and, where that fails, logs just the length and a keyed
 * hash of the text.
 */
#include "receiver/postgresqlreceiver/obfuscate.h"

#include <fmt/format.h>

#include <random>

#include "internal/hash/murmur3.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::postgresqlreceiver {

namespace {

// Drawn at the first call and then fixed, so hashes can be compared within one process but not
// across restarts.
uint32_t ProcessKey() {
  static const uint32_t key = [] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }();
  return key;
}

}  // namespace

std::string QueryTextHash(std::string_view query) {
  // Zero padding keeps the width at 16 digits.
  return fmt::format("{:016x}", hash::Murmur3Hash128(query, ProcessKey()).h1);
}

std::string ObfuscateQueryText(std::string_view query, const Logger& logger, Level level) {
  static const sqlobfuscate::Options opts{
      .dialect = sqlobfuscate::Dialect::kPostgreSQL, .keep_null = true, .keep_booleans = true};
  Result<std::string> out = sqlobfuscate::Obfuscate(query, opts);
  if (out.ok()) return std::move(*out);
  logger.Log(level, "failed to obfuscate query",
             {{"query_length", Plain(static_cast<int64_t>(query.size()))},
              {"query_hash", QueryTextHash(query)},
              ErrorField(out.error())});
  // Callers still record their event, with empty text.
  return {};
}

}  // namespace quarnel::postgresqlreceiver
