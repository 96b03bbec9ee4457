/*
 * Builds the SQL that reads digest counters and running statements, and turns what comes back into
 * deltas, a ranking and JSON plans. Counter values pass through CacheAndDiff, whose deltas can
 * serve as the priorities SortTopQueries ranks by. ExplainQuery takes a statement's text, rejects
 * what cannot be explained, and runs the rest on one pooled connection whose session it restricts
 * first and resets afterwards. The counter cache is the state kept between calls; the statement
 * builders and text helpers depend on their arguments alone.
 */
#include "receiver/mysqlreceiver/queries.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/common/priorityqueue/heap.h"
#include "internal/common/priorityqueue/priorityqueue.h"

namespace quarnel::mysqlreceiver {

// The server ranks by execution count, so top_n bounds which digests are fetched at all; ranking
// by growth can only choose among those. The IS NULL test keeps rows without a digest text,
// because NOT LIKE on NULL yields NULL and WHERE would drop them. ExplainQuery sends its EXPLAIN
// without the marker, so the 'EXPLAIN %' pattern is what excludes it here.
std::string TopQueriesStatement(uint64_t top_n, uint64_t lookback_seconds, bool with_sample_text) {
  // The placeholders are filled in the order sample column, lookback, limit, while the parameters
  // come as top_n, lookback. Both numbers are uint64_t, so a swap would compile and silently
  // change the query.
  return fmt::format(
      "SELECT ifnull(schema_name, '') as schema_name, ifnull(digest, '') as digest, ifnull(digest_text, '') as "
      "digest_text, count_star, sum_timer_wait, sum_rows_examined, sum_rows_sent{} FROM "
      "performance_schema.events_statements_summary_by_digest WHERE last_seen >= NOW() - INTERVAL {} SECOND AND "
      "(digest_text IS NULL OR (digest_text NOT LIKE 'EXPLAIN %' AND digest_text NOT LIKE '/* tessark-ignore */%')) "
      "ORDER BY count_star DESC LIMIT {}",
      with_sample_text ? ", query_sample_text" : "", lookback_seconds, top_n);
}

namespace {

// Ends just before the client address expression, which QuerySampleStatement supplies; kSampleBody
// then opens with its alias.
constexpr std::string_view kSampleHead = R"sql(/* tessark-ignore */
SELECT
  thread.processlist_id AS session_id,
  thread.thread_id AS internal_thread_id,
  IFNULL(thread.processlist_user, '') AS session_user,
  )sql";
constexpr std::string_view kSampleAddressWithProcesslist = "COALESCE(pl.HOST, thread.processlist_host, '')";
constexpr std::string_view kSampleAddress = "COALESCE(thread.processlist_host, '')";
// The joins are LEFT joins, so a thread without a statement, wait or traceparent variable still
// gives a row and the COALESCE fallbacks fill it. digest_text can therefore hold raw statement
// text when there is no digest, and must not be taken as free of literals. Timers are in
// picoseconds: a timer_wait of 2.5e12 becomes 2.5 seconds. For a wait still open,
// wait_time_seconds falls back to the statement's end minus the wait's start, then to
// processlist_time, then to 0.
constexpr std::string_view kSampleBody = R"sql( AS client_address,
  0 AS client_port,
  IFNULL(thread.processlist_db, '') AS current_database,
  IFNULL(thread.processlist_command, '') AS session_command,
  IFNULL(thread.processlist_state, '') AS session_state,
  COALESCE(statement.DIGEST_TEXT, statement.sql_text, thread.PROCESSLIST_info, '') AS digest_text,
  COALESCE(statement.sql_text, thread.PROCESSLIST_info, '') AS sql_text,
  IFNULL(statement.digest, '') AS fingerprint,
  COALESCE(wait.event_id, statement.event_id, 0) AS activity_event_id,
  CASE
    WHEN wait.thread_id IS NOT NULL AND wait.end_event_id IS NULL THEN 'waiting'
    WHEN statement.thread_id IS NOT NULL AND COALESCE(statement.sql_text, thread.processlist_info, '') != ''
      THEN 'running'
    ELSE 'other'
  END AS session_status,
  CASE
    WHEN wait.thread_id IS NULL THEN 'other'
    WHEN thread.processlist_state = 'User sleep' THEN 'User sleep'
    WHEN wait.event_id = wait.end_event_id THEN 'CPU'
    ELSE COALESCE(wait.event_name, 'CPU')
  END AS wait_type,
  COALESCE(
    wait.timer_wait / 1e12,
    CASE WHEN wait.end_event_id IS NULL AND wait.timer_start IS NOT NULL AND statement.timer_start IS NOT NULL
              AND statement.timer_wait > 0
      THEN GREATEST(0, (statement.timer_start + statement.timer_wait - wait.timer_start) / 1e12) END,
    CASE WHEN wait.end_event_id IS NULL THEN CAST(thread.processlist_time AS DECIMAL(20, 6)) END,
    0) AS wait_time_seconds,
  COALESCE(statement.TIMER_WAIT / 1e12, thread.processlist_time, 0) AS statement_timer_wait_seconds,
  IFNULL(CONVERT(uvt.VARIABLE_VALUE USING utf8mb4), '') AS traceparent
FROM performance_schema.threads AS thread
LEFT JOIN performance_schema.events_statements_current AS statement ON statement.thread_id = thread.thread_id
LEFT JOIN performance_schema.events_waits_current AS wait ON wait.thread_id = thread.thread_id
LEFT JOIN performance_schema.user_variables_by_thread AS uvt
  ON uvt.thread_id = thread.thread_id AND uvt.VARIABLE_NAME = 'traceparent')sql";
constexpr std::string_view kSampleProcesslistJoin = R"sql(
LEFT JOIN performance_schema.processlist AS pl ON pl.ID = thread.PROCESSLIST_ID)sql";
// Each test on a wait column also admits NULL, or threads without a wait row would vanish. The
// subquery keeps the newest wait of a thread, so nested waits do not repeat the session. The text
// ends in LIMIT and needs a number after it.
constexpr std::string_view kSampleTail = R"sql(
WHERE thread.processlist_state IS NOT NULL
  AND thread.processlist_command NOT IN ('Sleep', 'Daemon')
  AND thread.processlist_id != CONNECTION_ID()
  AND (wait.EVENT_NAME IS NULL OR wait.EVENT_NAME != 'idle')
  AND (wait.operation IS NULL OR wait.operation != 'idle')
  AND (wait.event_id IS NULL OR wait.event_id = (
    SELECT MAX(newest.EVENT_ID) FROM performance_schema.events_waits_current AS newest
    WHERE newest.thread_id = thread.thread_id))
  AND COALESCE(statement.sql_text, thread.PROCESSLIST_info, '') != ''
  AND COALESCE(statement.sql_text, thread.PROCESSLIST_info, '') NOT LIKE '/* tessark-ignore */%'
LIMIT )sql";

}  // namespace

// The same flag must choose both the address expression and the join, since the former names the
// table the latter brings in. The join has to land after the other joins and before WHERE.
std::string QuerySampleStatement(uint64_t limit, bool with_processlist) {
  std::string s(kSampleHead);
  s += with_processlist ? kSampleAddressWithProcesslist : kSampleAddress;
  s += kSampleBody;
  if (with_processlist) s += kSampleProcesslistJoin;
  s += kSampleTail;
  s += std::to_string(limit);
  return s;
}

// Each column has its own entry, so counters of one digest advance independently. With 1000
// cached, 1500 gives a delta of 500 and a following 200 gives 200. An unseen key returns its whole
// value with seen false, which lets the caller tell a first sighting from growth; a key evicted
// from the cache looks unseen again.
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
  // The lower value becomes the new baseline, so later growth is measured from the reset.
  cache_.Add(key, value);
  return {.seen = true, .delta = value};
}

// Deltas are matched to rows by index. Zero deltas are not filtered: deltas 5, 0, 7 with n = 3
// return all three rows, as 7, 5, 0. Popping stops at n, so the whole list is never sorted.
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

// Returns a view into the caller's buffer, so it must not outlive that text. For "  ab " b is 2
// and e is 3, giving a length of 2.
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
      // The line comment runs to the end of the text, so no statement is left.
      if (nl == std::string_view::npos) return {};
      s = Trim(s.substr(nl + 1));
    } else {
      return std::string(s);
    }
  }
}

// The test looks at the opening keyword, so a statement that starts with WITH or a parenthesis is
// refused.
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

// Doubling keeps a backtick inside the quoted name instead of ending it: a`b becomes `a``b`.
std::string UseSchemaStatement(std::string_view schema) {
  std::string escaped;
  for (char c : schema) {
    if (c == '`') escaped += '`';
    escaped += c;
  }
  return "/* tessark-ignore */ USE `" + escaped + "`;";
}

namespace {

// Runs one statement and reads all its rows. When first is given it receives the first column of
// the first row, if that is bytes or a string, and a result without rows is an error. SET and USE
// return no rows, so their callers leave first null.
Error Run(const Context& ctx, sqldb::Conn& conn, const std::string& sql, std::string* first = nullptr) {
  Result<std::unique_ptr<sqldb::Rows>> rows = conn.Query(ctx, sql);
  if (!rows.ok()) return rows.error();
  std::vector<sqldb::Value> row;
  bool any = false;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (!any && first != nullptr && !row.empty()) {
      if (const auto* b = std::get_if<sqldb::Bytes>(&row[0])) *first = b->data;
      if (const auto* t = std::get_if<std::string>(&row[0])) *first = *t;
    }
    any = true;
  }
  // Next also returns false when reading breaks off, so the error has to be checked after the
  // loop.
  if (Error err = (*rows)->Err()) return err;
  if (first != nullptr && !any) return Error::New("sql: no rows in result set");
  return {};
}

}  // namespace

// Every failure is logged and ends in an empty plan, never an error to the caller. The text checks
// come first so that a rejected statement costs no connection.
std::string ExplainQuery(const Context& ctx, sqldb::DB& db, const DbVersion& version, std::string_view digest_text,
                         std::string_view statement_text, std::string_view schema, std::string_view digest,
                         std::chrono::milliseconds limit, const Logger& logger) {
  // The server ends a text it has cut with "...", and a cut statement would not parse.
  if (statement_text.size() >= 3 && statement_text.substr(statement_text.size() - 3) == "...") {
    logger.Debug("statement is truncated, skipping explain", {{"digest_text", std::string(digest_text)}});
    return {};
  }
  if (!IsQueryExplainable(digest_text)) {
    logger.Debug("statement is not explainable, skipping explain query", {{"digest", std::string(digest)}});
    return {};
  }
  Result<std::unique_ptr<sqldb::Conn>> conn = db.Connection(ctx);
  if (!conn.ok()) {
    logger.Warn("unable to acquire connection for explain",
                {{"digest", std::string(digest)}, ErrorField(conn.error())});
    return {};
  }
  // All statements below must use this one connection, because the session settings and the chosen
  // schema belong to it.
  sqldb::Conn& c = **conn;
  const bool mariadb = version.IsValid() && version.product == DbProduct::kMariaDB;
  // Unknown versions: MariaDB's variable is tried first, then MySQL's.
  const std::string limit_mariadb = fmt::format("SET SESSION max_statement_time = {:.3f}",
                                                static_cast<double>(limit.count()) / 1000.0);
  // MariaDB takes seconds and MySQL milliseconds: a limit of 250 ms is written as 0.250 for the
  // first and 250 for the second.
  const std::string limit_mysql = fmt::format("SET SESSION max_execution_time = {}", limit.count());
  std::string plan;
  Error err = Run(ctx, c, "/* tessark-ignore */ SET SESSION TRANSACTION READ ONLY");
  if (!err) {
    err = Run(ctx, c, "/* tessark-ignore */ " + (mariadb || !version.IsValid() ? limit_mariadb : limit_mysql));
    if (err && !version.IsValid()) err = Run(ctx, c, "/* tessark-ignore */ " + limit_mysql);
  }
  // The EXPLAIN is reached only if the read-only mode, the time limit and any USE have all
  // succeeded. The branches fall through instead of returning, so the reset below also runs after
  // a failure.
  if (err) {
    logger.Warn("unable to make the explain session read-only and bounded",
                {{"digest", std::string(digest)}, ErrorField(err)});
  } else if (!schema.empty() && (err = Run(ctx, c, UseSchemaStatement(schema)))) {
    logger.Warn(fmt::format("unable to use schema: {}", schema), {{"digest", std::string(digest)}, ErrorField(err)});
  } else {
    const std::string stmt(Trim(statement_text));
    if ((err = Run(ctx, c, "EXPLAIN FORMAT=json " + stmt, &plan))) {
      logger.Warn("unable to execute explain statement", {{"digest", std::string(digest)}, ErrorField(err)});
      // Run may have stored the first row before a later read failed, so a partial result is
      // discarded.
      plan.clear();
    } else if (plan.empty()) {
      logger.Warn("explain query returned empty plan", {{"digest", std::string(digest)}});
    }
  }
  // Back to the pool as it came: writable, unbounded.
  const Context bg = Context::Background();
  // A fresh context is used because ctx may already be cancelled or past its deadline, and the
  // resets would then fail with it. Five seconds bound all the resets together.
  auto [rctx, cancel] = bg.WithTimeout(std::chrono::seconds(5));
  (void)Run(rctx, c, "/* tessark-ignore */ SET SESSION TRANSACTION READ WRITE");
  (void)Run(rctx, c,
            mariadb || !version.IsValid() ? "/* tessark-ignore */ SET SESSION max_statement_time = DEFAULT"
                                          : "/* tessark-ignore */ SET SESSION max_execution_time = DEFAULT");
  cancel();
  (void)c.Close();
  return plan;
}

}  // namespace quarnel::mysqlreceiver
