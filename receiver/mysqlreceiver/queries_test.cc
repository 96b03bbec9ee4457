#include "receiver/mysqlreceiver/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::mysqlreceiver {
namespace {

TEST(MysqlQueriesTest, StripAndExplainable) {
  struct Case {
    const char* text;
    const char* stripped;
    bool explainable;
  };
  const Case cases[] = {
      {"  SELECT 1 ", "SELECT 1", true},
      {"/* a */ /* b */select * from t", "select * from t", true},
      {"-- note\n  UPDATE t SET a = 1", "UPDATE t SET a = 1", true},
      {"# note\nREPLACE INTO t VALUES (1)", "REPLACE INTO t VALUES (1)", true},
      {"/* unterminated SELECT 1", "/* unterminated SELECT 1", false},
      {"-- only a comment", "", false},
      {"/* tessark-ignore */ SHOW GLOBAL STATUS", "SHOW GLOBAL STATUS", false},
      {"CALL sleepy()", "CALL sleepy()", false},
      {"selection", "selection", true},  // a plain prefix test
      {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripLeadingSQLComments(c.text), c.stripped) << c.text;
    EXPECT_EQ(IsQueryExplainable(c.text), c.explainable) << c.text;
  }
}

TEST(MysqlQueriesTest, UseSchemaDoublesBackticks) {
  EXPECT_EQ(UseSchemaStatement("shop"), "/* tessark-ignore */ USE `shop`;");
  EXPECT_EQ(UseSchemaStatement("a`b``"), "/* tessark-ignore */ USE `a``b`````;");
}

// The statements as the server receives them, for each form.
TEST(MysqlQueriesTest, TopQueriesStatementText) {
  EXPECT_EQ(TopQueriesStatement(1000, 60, true),
            "SELECT ifnull(schema_name, '') as schema_name, ifnull(digest, '') as digest, ifnull(digest_text, '') "
            "as digest_text, count_star, sum_timer_wait, sum_rows_examined, sum_rows_sent, query_sample_text FROM "
            "performance_schema.events_statements_summary_by_digest WHERE last_seen >= NOW() - INTERVAL 60 SECOND "
            "AND (digest_text IS NULL OR (digest_text NOT LIKE 'EXPLAIN %' AND digest_text NOT LIKE '/* "
            "tessark-ignore */%')) ORDER BY count_star DESC LIMIT 1000");
  EXPECT_EQ(TopQueriesStatement(5, 30, false),
            "SELECT ifnull(schema_name, '') as schema_name, ifnull(digest, '') as digest, ifnull(digest_text, '') "
            "as digest_text, count_star, sum_timer_wait, sum_rows_examined, sum_rows_sent FROM "
            "performance_schema.events_statements_summary_by_digest WHERE last_seen >= NOW() - INTERVAL 30 SECOND "
            "AND (digest_text IS NULL OR (digest_text NOT LIKE 'EXPLAIN %' AND digest_text NOT LIKE '/* "
            "tessark-ignore */%')) ORDER BY count_star DESC LIMIT 5");
}

constexpr const char* kSampleWithProcesslist = R"sql(/* tessark-ignore */
SELECT
  thread.processlist_id AS session_id,
  thread.thread_id AS internal_thread_id,
  IFNULL(thread.processlist_user, '') AS session_user,
  COALESCE(pl.HOST, thread.processlist_host, '') AS client_address,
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
  ON uvt.thread_id = thread.thread_id AND uvt.VARIABLE_NAME = 'traceparent'
LEFT JOIN performance_schema.processlist AS pl ON pl.ID = thread.PROCESSLIST_ID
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
LIMIT 100)sql";

TEST(MysqlQueriesTest, QuerySampleStatementText) {
  EXPECT_EQ(QuerySampleStatement(100, true), kSampleWithProcesslist);
  // Without the processlist table: the address from the threads table and
  // no join of it; nothing else differs.
  std::string without = kSampleWithProcesslist;
  const std::string address = "COALESCE(pl.HOST, thread.processlist_host, '')";
  without.replace(without.find(address), address.size(), "COALESCE(thread.processlist_host, '')");
  const std::string join = "\nLEFT JOIN performance_schema.processlist AS pl ON pl.ID = thread.PROCESSLIST_ID";
  without.erase(without.find(join), join.size());
  without.replace(without.size() - 3, 3, "7");
  EXPECT_EQ(QuerySampleStatement(7, false), without);
  EXPECT_EQ(without.find("pl."), std::string::npos);
}

TEST(MysqlQueriesTest, Deltas) {
  CounterCache c(8);
  using D = CounterCache::Diff;
  auto eq = [](D a, bool seen, int64_t delta) { return a.seen == seen && a.delta == delta; };
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 100), false, 100));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 150), true, 50));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 150), true, 0));
  // A reset server: the new value counts whole.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 20), true, 20));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 30), true, 10));
  // Negative: not stored.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "e", "count_star", -1), false, 0));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "e", "count_star", 4), false, 4));
  // Columns and schemas are apart.
  EXPECT_TRUE(eq(c.CacheAndDiff("t", "d", "sum_timer_wait", 30), false, 30));
  // One entry: the least recent leaves.
  CounterCache one(1);
  (void)one.CacheAndDiff("s", "a", "x", 1);
  (void)one.CacheAndDiff("s", "b", "x", 1);
  EXPECT_FALSE(one.CacheAndDiff("s", "a", "x", 2).seen);
}

TEST(MysqlQueriesTest, LargestDeltasFirst) {
  std::vector<TopQuery> rows;
  for (const char* d : {"a", "b", "c", "d", "e"}) rows.push_back({.digest = d});
  const std::vector<int64_t> deltas = {5, 0, 9, 1, 7};
  auto top = SortTopQueries(rows, deltas, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first.digest, "c");
  EXPECT_EQ(top[1].first.digest, "e");
  EXPECT_EQ(top[2].first.digest, "a");
  EXPECT_EQ(top[0].second, 9);
  EXPECT_EQ(SortTopQueries(rows, deltas, 10).size(), 5u);
  EXPECT_TRUE(SortTopQueries(rows, deltas, 0).empty());
  EXPECT_TRUE(SortTopQueries(rows, {1, 2}, 3).empty());
  EXPECT_TRUE(SortTopQueries({}, {}, 3).empty());
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
