/*
 * Pins down the SQL text that the receiver sends and the small pure helpers around it, without a
 * database. The statement tests build one form of a query, check its landmarks, then edit that
 * text into the expected second form, so an unlisted difference fails the comparison. The
 * remaining tests drive the counter cache through a sequence of calls, where each result depends
 * on the calls before it, and check the ranking of queries by delta.
 */
#include "receiver/mysqlreceiver/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/textedit/replace_once.h"

namespace quarnel::mysqlreceiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using textedit::ReplaceOnce;

// Both helpers get the raw text, so IsQueryExplainable has to cope with leading comments by
// itself. An unterminated block comment stays in place and makes the text not explainable, while a
// lone line comment strips down to nothing.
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
    // The input is streamed into the failure message because the loop would otherwise not tell
    // which row failed.
    EXPECT_EQ(StripLeadingSQLComments(c.text), c.stripped) << c.text;
    EXPECT_EQ(IsQueryExplainable(c.text), c.explainable) << c.text;
  }
}

TEST(MysqlQueriesTest, UseSchemaDoublesBackticks) {
  EXPECT_EQ(UseSchemaStatement("shop"), "/* tessark-ignore */ USE `shop`;");
  // The two backticks at the end of the name become four, and the fifth one closes the quoted
  // identifier.
  EXPECT_EQ(UseSchemaStatement("a`b``"), "/* tessark-ignore */ USE `a``b`````;");
}

// The statement texts run against a real server in the agent tests; here:
// what each argument changes in them, and nothing else.
TEST(MysqlQueriesTest, TopQueriesStatementForms) {
  const std::string plain = TopQueriesStatement(5, 30, false);
  EXPECT_TRUE(plain.starts_with("SELECT ifnull(schema_name, '') as schema_name,")) << plain;
  EXPECT_TRUE(plain.ends_with(" ORDER BY count_star DESC LIMIT 5")) << plain;
  EXPECT_THAT(plain, HasSubstr(" FROM performance_schema.events_statements_summary_by_digest WHERE last_seen >= "
                               "NOW() - INTERVAL 30 SECOND AND "));
  EXPECT_THAT(plain, HasSubstr("digest_text NOT LIKE '/* tessark-ignore */%'"));
  EXPECT_THAT(plain, Not(HasSubstr("query_sample_text")));

  // The expected text is derived from the first form by three edits: the sample column, the
  // interval and the limit. Full equality then proves that the arguments touch nothing else.
  std::string want = ReplaceOnce(plain, "sum_rows_sent FROM", "sum_rows_sent, query_sample_text FROM");
  want = ReplaceOnce(want, "INTERVAL 30 SECOND", "INTERVAL 60 SECOND");
  want = ReplaceOnce(want, "LIMIT 5", "LIMIT 1000");
  EXPECT_EQ(TopQueriesStatement(1000, 60, true), want);
}

TEST(MysqlQueriesTest, QuerySampleStatementForms) {
  const std::string with = QuerySampleStatement(100, true);
  EXPECT_TRUE(with.starts_with("/* tessark-ignore */\nSELECT\n")) << with;
  EXPECT_TRUE(with.ends_with("\nLIMIT 100")) << with;
  EXPECT_THAT(with, HasSubstr("COALESCE(pl.HOST, thread.processlist_host, '') AS client_address,"));
  EXPECT_THAT(with, HasSubstr("\n  ON uvt.thread_id = thread.thread_id AND uvt.VARIABLE_NAME = 'traceparent'"
                              "\nLEFT JOIN performance_schema.processlist AS pl ON pl.ID = thread.PROCESSLIST_ID"
                              "\nWHERE "));
  EXPECT_THAT(with, HasSubstr("AND thread.processlist_id != CONNECTION_ID()"));

  // Without the processlist table: the address from the threads table and
  // no join of it; nothing else differs.
  std::string want = ReplaceOnce(with, "COALESCE(pl.HOST, thread.processlist_host, '')",
                                 "COALESCE(thread.processlist_host, '')");
  want = ReplaceOnce(want, "\nLEFT JOIN performance_schema.processlist AS pl ON pl.ID = thread.PROCESSLIST_ID", "");
  want = ReplaceOnce(want, "\nLIMIT 100", "\nLIMIT 7");
  const std::string without = QuerySampleStatement(7, false);
  EXPECT_EQ(without, want);
  // Catches a leftover use of the pl alias, which would refer to a table that is no longer joined.
  EXPECT_EQ(without.find("pl."), std::string::npos);
}

TEST(MysqlQueriesTest, Deltas) {
  CounterCache c(8);
  using D = CounterCache::Diff;
  auto eq = [](D a, bool seen, int64_t delta) { return a.seen == seen && a.delta == delta; };
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 100), false, 100));
  // The delta is measured against the value of the previous call: 150 - 100 = 50, and a repeated
  // 150 gives 0 while still counting as seen.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 150), true, 50));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 150), true, 0));
  // A reset server: the new value counts whole.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 20), true, 20));
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "d", "sum_timer_wait", 30), true, 10));
  // Negative: not stored.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "e", "count_star", -1), false, 0));
  // Still unseen, since the -1 before it left no entry behind; the whole 4 is the delta.
  EXPECT_TRUE(eq(c.CacheAndDiff("s", "e", "count_star", 4), false, 4));
  // Columns and schemas are apart.
  EXPECT_TRUE(eq(c.CacheAndDiff("t", "d", "sum_timer_wait", 30), false, 30));
  // One entry: the least recent leaves.
  CounterCache one(1);
  (void)one.CacheAndDiff("s", "a", "x", 1);
  (void)one.CacheAndDiff("s", "b", "x", 1);
  // With room for one entry, storing b pushed a out, so a is new again.
  EXPECT_FALSE(one.CacheAndDiff("s", "a", "x", 2).seen);
}

TEST(MysqlQueriesTest, LargestDeltasFirst) {
  std::vector<TopQuery> rows;
  for (const char* d : {"a", "b", "c", "d", "e"}) rows.push_back({.digest = d});
  const std::vector<int64_t> deltas = {5, 0, 9, 1, 7};
  // The deltas belong to the rows by position, so the three largest, 9, 7 and 5, pick c, e and a.
  auto top = SortTopQueries(rows, deltas, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first.digest, "c");
  EXPECT_EQ(top[1].first.digest, "e");
  EXPECT_EQ(top[2].first.digest, "a");
  EXPECT_EQ(top[0].second, 9);
  // A limit above the row count returns all five rows, including the one with delta 0.
  EXPECT_EQ(SortTopQueries(rows, deltas, 10).size(), 5u);
  EXPECT_TRUE(SortTopQueries(rows, deltas, 0).empty());
  // Two deltas for five rows cannot be paired, and the result is empty rather than cut short.
  EXPECT_TRUE(SortTopQueries(rows, {1, 2}, 3).empty());
  EXPECT_TRUE(SortTopQueries({}, {}, 3).empty());
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
