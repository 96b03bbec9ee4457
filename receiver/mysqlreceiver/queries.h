// The parts of the query events that need no server: the statements that
// read the digest summary and the running statements, the counter deltas
// between collections, the choice of the digests that grew the most, the
// test of whether a statement may be explained, and EXPLAIN itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/common/lru/lru.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/mysqlreceiver/client.h"

namespace quarnel::mysqlreceiver {

// The digest summary statement: with the sample text (MySQL 8.0.3 and
// later) or without; the receiver's own and EXPLAIN statements left out.
std::string TopQueriesStatement(uint64_t top_n, uint64_t lookback_seconds, bool with_sample_text);

// The running statements of the other sessions, one row per session, at
// most limit, the receiver's own (marked) statements left out; with the
// processlist table (MySQL 8.0.22 and later) for the client address.
std::string QuerySampleStatement(uint64_t limit, bool with_processlist);

// The counters of the previous collection, by schema, digest and column.
class CounterCache {
 public:
  explicit CounterCache(size_t capacity) : cache_(capacity) {}
  struct Diff {
    bool seen = false;
    int64_t delta = 0;
  };
  // A value below the cached one (counters reset) counts whole; a negative
  // value is neither stored nor counted.
  Diff CacheAndDiff(const std::string& schema, const std::string& digest, std::string_view column, int64_t value);

 private:
  lru::Cache<std::string, int64_t> cache_;
};

// The rows of the n largest deltas, largest first (ties in heap order);
// none when the lists differ in length or n is 0.
std::vector<std::pair<TopQuery, int64_t>> SortTopQueries(std::vector<TopQuery> rows, const std::vector<int64_t>& deltas,
                                                         uint64_t n);

// Leading /* */, -- and # comments removed, blanks trimmed.
std::string StripLeadingSQLComments(std::string_view text);
// A SELECT, DELETE, INSERT, REPLACE or UPDATE after the leading comments.
bool IsQueryExplainable(std::string_view text);
// "USE `schema`;" with the marker and every backtick doubled.
std::string UseSchemaStatement(std::string_view schema);

// The JSON plan of another session's statement, or empty. It runs on a
// connection of its own, in a read-only session with a server-side limit of
// `limit` (max_statement_time on MariaDB, max_execution_time on MySQL) and
// under ctx; the session's settings are put back before the connection
// returns to the pool. Truncated and unexplainable texts are not sent.
std::string ExplainQuery(const Context& ctx, sqldb::DB& db, const DbVersion& version, std::string_view digest_text,
                         std::string_view statement_text, std::string_view schema, std::string_view digest,
                         std::chrono::milliseconds limit, const Logger& logger);

}  // namespace quarnel::mysqlreceiver
