// Generic plans of the statements of the statement statistics view, whose
// constants the server has replaced by parameters ($1, $2 ...).
//
// ExplainQuery runs, on a connection of its own taken from the pool:
//   BEGIN READ ONLY; SET LOCAL statement_timeout; SET LOCAL plan_cache_mode
//   = force_generic_plan (each a request of its own), the statement
//   prepared through the protocol (one statement only), its parameter count
//   from pg_prepared_statements, EXPLAIN (FORMAT JSON) EXECUTE with NULL
//   for each parameter, then ROLLBACK and DEALLOCATE.
// The read-only transaction keeps anything the planner runs (IMMUTABLE
// functions folded at plan time) from changing the server, the statement
// time-out bounds it, and nothing stays set on the pooled session. The
// query id must be a signed 64-bit number before it names the statement.
// Every statement sent begins with "/* tessark-ignore */" except the
// EXPLAIN. The plan comes back obfuscated.
//
// Logs (debug): "skipping EXPLAIN for non-explainable query", "repaired
// normalized query before EXPLAIN"; (error) "failed to obtain a dedicated
// connection for EXPLAIN", "failed to prepare statement for EXPLAIN",
// "failed to look up prepared statement parameter count", "prepared
// statement not found in pg_prepared_statements after PREPARE succeeded",
// "failed to parse prepared statement parameter count", "failed to explain
// statement", "failed to obfuscate explain plan". Errors: "invalid query id
// %q", "prepared statement otel_%s not found in pg_prepared_statements".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::sqldb {
class DB;
}

namespace quarnel::postgresqlreceiver {

// Whether the first word (after leading comments) is SELECT, TABLE, DELETE,
// INSERT, UPDATE, WITH, MERGE or VALUES.
bool IsExplainableQuery(std::string_view query);
// EXTRACT($1 FROM x) -> pg_catalog.extract($1, x); <type> $n -> CAST($n AS
// <type>), outside comments, quoted texts and identifiers and dollar-quoted
// texts.
std::string RepairNormalizedQuery(std::string_view query);
// The [begin, end) byte ranges of comments, quoted texts, quoted
// identifiers and dollar-quoted texts, in order.
std::vector<std::pair<size_t, size_t>> ProtectedSpans(std::string_view text);
// The JSON plan with its values obfuscated (the receiver's plan settings).
Result<std::string> ObfuscatePlan(std::string_view json);

// The obfuscated generic plan; empty for a statement that cannot be
// explained. timeout bounds the statement time at the server.
Result<std::string> ExplainQuery(const Context& ctx, sqldb::DB& db, const std::string& query,
                                 const std::string& query_id, const Logger& logger,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quarnel::postgresqlreceiver
