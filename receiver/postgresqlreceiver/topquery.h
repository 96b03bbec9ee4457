// The statements that spent the most execution time since the previous
// collection: the cumulative counters of pg_stat_statements turned into
// increases, measured against the value each counter had when it last grew
// (kept in an LRU cache of 20 entries per statement row, two collections'
// worth). A counter that did not grow reports 0 and keeps its cached value,
// so a statistics reset (pg_stat_statements_reset()) reports no negative
// increase: the counters report 0 until they pass their earlier values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/lru/lru.h"

namespace quarnel::postgresqlreceiver {

// The counter columns, in this order; the last two are times in seconds.
inline constexpr std::array<std::string_view, 10> kTopQueryCounters = {"calls",
                                                                       "rows",
                                                                       "shared_blks_dirtied",
                                                                       "shared_blks_hit",
                                                                       "shared_blks_read",
                                                                       "shared_blks_written",
                                                                       "temp_blks_read",
                                                                       "temp_blks_written",
                                                                       "total_exec_time",
                                                                       "total_plan_time"};
inline constexpr size_t kTotalExecTime = 8;
using TopQueryCounts = std::array<double, kTopQueryCounters.size()>;

// One statement: who ran it where, and its cumulative counters.
struct StatementStats {
  std::string database;
  std::string user_id;
  std::string query_id;
  TopQueryCounts counters{};
};

class TopQueryCounters {
 public:
  explicit TopQueryCounters(int64_t max_rows_per_query);

  // The increases of s's counters; the integer counters truncated.
  TopQueryCounts Increase(const StatementStats& s);
  size_t Len() const { return cache_.Len(); }

 private:
  lru::Cache<std::string, double> cache_;
};

// The positions of the n increases with the largest execution time,
// largest first; increases whose execution time is 0 are not candidates.
std::vector<size_t> LargestByExecTime(const std::vector<TopQueryCounts>& increases, int64_t n);

// The key of s's plan in the plan cache: database, user and query id.
std::string PlanKey(const StatementStats& s);

}  // namespace quarnel::postgresqlreceiver
