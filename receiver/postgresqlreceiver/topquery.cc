/*
 * Turns cumulative statement counters into increases and ranks statements by execution time.
 * Increase keeps one cache entry per counter, keyed by PlanKey plus the column name, and
 * LargestByExecTime then picks positions from the increases gathered.
 */
#include "receiver/postgresqlreceiver/topquery.h"

#include <algorithm>
#include <cmath>

namespace quarnel::postgresqlreceiver {

// 1000 rows give 20000 entries; a zero or negative setting still gives a capacity of 1.
TopQueryCounters::TopQueryCounters(int64_t max_rows_per_query)
    : cache_(static_cast<size_t>(std::max<int64_t>(1, 20 * std::max<int64_t>(0, max_rows_per_query)))) {}

TopQueryCounts TopQueryCounters::Increase(const StatementStats& s) {
  TopQueryCounts out{};
  std::string key = PlanKey(s);
  key.push_back('\0');
  const size_t base = key.size();
  for (size_t i = 0; i < kTopQueryCounters.size(); ++i) {
    key.resize(base);
    key.append(kTopQueryCounters[i]);
    const double value = s.counters[i];
    const std::optional<double> seen = cache_.Get(key);
    double inc = seen ? value - *seen : value;
    // A counter first seen at 0 is not stored either, so its next value is reported in full.
    if (inc > 0) {
      cache_.Add(key, value);
    } else {
      inc = 0;
    }
    out[i] = i < kTotalExecTime ? std::trunc(inc) : inc;
  }
  return out;
}

std::vector<size_t> LargestByExecTime(const std::vector<TopQueryCounts>& increases, int64_t n) {
  std::vector<size_t> heap;
  for (size_t i = 0; i < increases.size(); ++i) {
    if (increases[i][kTotalExecTime] != 0) heap.push_back(i);
  }
  // make_heap puts the largest on top, so only the n positions wanted get sorted out.
  auto less = [&](size_t a, size_t b) { return increases[a][kTotalExecTime] < increases[b][kTotalExecTime]; };
  std::make_heap(heap.begin(), heap.end(), less);
  std::vector<size_t> out;
  while (!heap.empty() && static_cast<int64_t>(out.size()) < n) {
    std::pop_heap(heap.begin(), heap.end(), less);
    out.push_back(heap.back());
    heap.pop_back();
  }
  return out;
}

// The NUL separators keep parts such as "ab", "c" and "a", "bc" from forming one key.
std::string PlanKey(const StatementStats& s) {
  std::string key = s.database;
  key.push_back('\0');
  key += s.user_id;
  key.push_back('\0');
  key += s.query_id;
  return key;
}

}  // namespace quarnel::postgresqlreceiver
