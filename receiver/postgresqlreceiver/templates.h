// The two statements of the query-level events: the session sample of
// pg_stat_activity and the statement statistics of pg_stat_statements.
// Both leave out the databases of exclude_databases (quoted as literals),
// and nothing else when the list is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::postgresqlreceiver {

// At most limit sessions other than the agent's own, with a statement and
// its start; idle sessions whose statement began before newest_query_start
// (Unix seconds) only while they block another session.
std::string QuerySampleStatement(int64_t limit, double newest_query_start, const std::vector<std::string>& excluded);

// The cumulative statistics of the limit statements with the most calls,
// without the agent's own statements and those hidden from its role.
std::string TopQueryStatement(int64_t limit, const std::vector<std::string>& excluded);

// v as the statements print it: the shortest text that reads back to v, in
// exponent notation from one million up (1.7e+09).
std::string StatementNumber(double v);

}  // namespace quarnel::postgresqlreceiver
