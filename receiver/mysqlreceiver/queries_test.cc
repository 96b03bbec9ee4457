#include "receiver/mysqlreceiver/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::mysqlreceiver {
namespace {

using ::testing::HasSubstr;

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

TEST(MysqlQueriesTest, Statement) {
  const std::string full = TopQueriesStatement(1000, 60, true);
  const std::string fallback = TopQueriesStatement(5, 30, false);
  EXPECT_THAT(full, HasSubstr("sum_rows_sent, query_sample_text FROM"));
  EXPECT_THAT(fallback, ::testing::Not(HasSubstr("query_sample_text")));
  EXPECT_THAT(full, HasSubstr("INTERVAL 60 SECOND"));
  EXPECT_THAT(fallback, HasSubstr("LIMIT 5"));
  EXPECT_THAT(full, HasSubstr("NOT LIKE '/* tessark-ignore */%'"));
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
