// The helpers of the top-query and query-sample collections: the delta cache
// of cumulative counters, the top-N selection, text and plan obfuscation,
// wait-resource parsing and the session-id list.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/common/lru/lru.h"
#include "internal/sqlquery/dbclient.h"

namespace quarnel::sqlserverreceiver {

// Lowercase hexadecimal of raw bytes, two digits per byte.
std::string HexBytes(std::string_view bytes);

struct Delta {
  bool cached = false;
  int64_t value = 0;
};
// Stores value under the counter's key and returns its growth since the
// value last stored: (false, value) for a new key, 0 for a counter that
// went back. A negative value leaves the cache alone.
Delta CacheAndDiff(lru::Cache<std::string, int64_t>& cache, std::string_view query_hash, std::string_view plan_hash,
                   std::string_view procedure_id, std::string_view column, int64_t value);

// The same over a key of the caller's.
Delta CacheAndDiffKey(lru::Cache<std::string, int64_t>& cache, const std::string& key, int64_t value);

// The rows of the highest priorities, at most `maximum`, highest first;
// empty when the lists differ in length or maximum is 0.
std::vector<sqlquery::StringMap> SortRows(std::vector<sqlquery::StringMap> rows, const std::vector<int64_t>& priorities,
                                          uint64_t maximum);

// A statement without its format characters (Unicode Cf), its literals
// replaced and normalised for SQL Server.
Result<std::string> ObfuscateSQLString(std::string_view text);

// Where a failed text is logged: never the text (it holds literals, maybe
// passwords), only its length and a hash.
Fields FailedTextFields(std::string_view text, const Error& err);

// Plan limits: a plan above kMaxPlanBytes or nested deeper than
// kMaxPlanDepth is refused.
inline constexpr size_t kMaxPlanBytes = 64u << 20;
inline constexpr size_t kMaxPlanDepth = 256;

// The XML plan with the texts and constants of its StatementText,
// ConstValue, ScalarString and ParameterCompiledValue attributes obfuscated
// ("?" where that fails, with a warning), character data trimmed, elements,
// attributes and their order kept.
Result<std::string> ObfuscateXMLPlan(std::string_view plan, const Logger& logger);

// "KEY: 5:720 (8194443284a0)" gives ("KEY", "720"); two empty texts for a
// text of no known form.
std::pair<std::string, std::string> ParseWaitResource(std::string_view text);

// The ids ascending, joined by ",".
std::string FormatSessionIDsParam(const std::set<int64_t>& ids);

}  // namespace quarnel::sqlserverreceiver
