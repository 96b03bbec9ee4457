#include "receiver/mysqlreceiver/queries.h"

#include <fmt/format.h>

#include "internal/common/priorityqueue/heap.h"
#include "internal/common/priorityqueue/priorityqueue.h"

namespace quarnel::mysqlreceiver {

std::string TopQueriesStatement(uint64_t top_n, uint64_t lookback_seconds, bool with_sample_text) {
  return fmt::format(
      "SELECT ifnull(schema_name, '') as schema_name, ifnull(digest, '') as digest, ifnull(digest_text, '') as "
      "digest_text, count_star, sum_timer_wait, sum_rows_examined, sum_rows_sent{} FROM "
      "performance_schema.events_statements_summary_by_digest WHERE last_seen >= NOW() - INTERVAL {} SECOND AND "
      "(digest_text IS NULL OR (digest_text NOT LIKE 'EXPLAIN %' AND digest_text NOT LIKE '/* tessark-ignore */%')) "
      "ORDER BY count_star DESC LIMIT {}",
      with_sample_text ? ", query_sample_text" : "", lookback_seconds, top_n);
}

CounterCache::Diff CounterCache::CacheAndDiff(const std::string& schema, const std::string& digest,
                                              std::string_view column, int64_t value) {
  if (value < 0) return {};
  std::string key = schema + "-" + digest + "-" + std::string(column);
  std::optional<int64_t> cached = cache_.Get(key);
  if (!cached) {
    cache_.Add(key, value);
    return {.seen = false, .delta = value};
  }
  if (*cached < value) {
    cache_.Add(key, value);
    return {.seen = true, .delta = value - *cached};
  }
  if (*cached == value) return {.seen = true, .delta = 0};
  cache_.Add(key, value);
  return {.seen = true, .delta = value};
}

std::vector<std::pair<TopQuery, int64_t>> SortTopQueries(std::vector<TopQuery> rows, const std::vector<int64_t>& deltas,
                                                         uint64_t n) {
  std::vector<std::pair<TopQuery, int64_t>> out;
  if (rows.empty() || deltas.empty() || rows.size() != deltas.size() || n == 0) return out;
  priorityqueue::PriorityQueue<TopQuery, int64_t> pq;
  pq.items.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    pq.items.push_back(std::make_shared<priorityqueue::QueueItem<TopQuery, int64_t>>(std::move(rows[i]), deltas[i],
                                                                                     static_cast<int64_t>(i)));
  }
  priorityqueue::heap::Init(pq);
  while (pq.Len() > 0 && out.size() < n) {
    auto item = priorityqueue::heap::Pop(pq);
    out.emplace_back(std::move(item->value), item->priority);
  }
  return out;
}

namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string StripLeadingSQLComments(std::string_view text) {
  std::string_view s = Trim(text);
  for (;;) {
    if (s.substr(0, 2) == "/*") {
      const size_t end = s.find("*/");
      if (end == std::string_view::npos) return std::string(s);
      s = Trim(s.substr(end + 2));
    } else if (s.substr(0, 2) == "--" || s.substr(0, 1) == "#") {
      const size_t nl = s.find('\n');
      if (nl == std::string_view::npos) return {};
      s = Trim(s.substr(nl + 1));
    } else {
      return std::string(s);
    }
  }
}

bool IsQueryExplainable(std::string_view text) {
  std::string s = StripLeadingSQLComments(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view p : {"select", "delete", "insert", "replace", "update"}) {
    if (s.rfind(p, 0) == 0) return true;
  }
  return false;
}

std::string UseSchemaStatement(std::string_view schema) {
  std::string escaped;
  for (char c : schema) {
    if (c == '`') escaped += '`';
    escaped += c;
  }
  return "/* tessark-ignore */ USE `" + escaped + "`;";
}

}  // namespace quarnel::mysqlreceiver
