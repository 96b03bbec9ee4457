/*
 * Exercises the counter differences, their behaviour over a reset, cache eviction and the ranking
 * by execution time. The tests feed successive cumulative readings of made-up statements to one
 * TopQueryCounters, so the order of the calls within a test matters.
 */
#include "receiver/postgresqlreceiver/topquery.h"

#include <gtest/gtest.h>

namespace quarnel::postgresqlreceiver {
namespace {

// Statements differ by user alone, so that is what separates their cache keys. With non-zero
// arguments all ten counters are positive and take ten cache entries.
StatementStats Stmt(std::string user, double calls, double exec_seconds) {
  StatementStats s{.database = "app", .user_id = std::move(user), .query_id = "42"};
  s.counters.fill(calls);
  s.counters[0] = calls;
  s.counters[1] = calls * 2.5;  // rows: truncated
  s.counters[kTotalExecTime] = exec_seconds;
  return s;
}

TEST(TopQueryCounters, CumulativeFirstThenIncreases) {
  TopQueryCounters c(10);
  // Nothing is cached yet, so the cumulative values come back whole: rows is 4 * 2.5 = 10.
  TopQueryCounts first = c.Increase(Stmt("10", 4, 1.5));
  EXPECT_EQ(first[0], 4);
  EXPECT_EQ(first[1], 10);
  EXPECT_EQ(first[kTotalExecTime], 1.5);
  TopQueryCounts second = c.Increase(Stmt("10", 7, 1.75));
  EXPECT_EQ(second[0], 3);
  EXPECT_EQ(second[1], 7);  // 17.5 - 10, truncated
  EXPECT_EQ(second[kTotalExecTime], 0.25);
  TopQueryCounts idle = c.Increase(Stmt("10", 7, 1.75));
  EXPECT_EQ(idle[0], 0);
  EXPECT_EQ(idle[kTotalExecTime], 0);
}

TEST(TopQueryCounters, AResetReportsNoNegativeIncrease) {
  TopQueryCounters c(10);
  c.Increase(Stmt("10", 100, 9));
  // pg_stat_statements_reset(): the counters start again from 0.
  TopQueryCounts after = c.Increase(Stmt("10", 3, 0.5));
  // Even rows, 7.5 against a cached 250, gives 0 and not a negative number.
  for (double v : after) EXPECT_EQ(v, 0);
  // Measured against the larger earlier value until they pass it.
  EXPECT_EQ(c.Increase(Stmt("10", 99, 8))[0], 0);
  // The cache still holds 100 calls and 9 s from before the reset, so the increases are 105 - 100
  // and 10 - 9.
  TopQueryCounts past = c.Increase(Stmt("10", 105, 10));
  EXPECT_EQ(past[0], 5);
  EXPECT_EQ(past[kTotalExecTime], 1);
}

TEST(TopQueryCounters, UsersCountApartAndTheCacheIsBounded) {
  TopQueryCounters c(1);  // 20 entries: two statements' ten counters
  EXPECT_EQ(c.Increase(Stmt("10", 5, 1))[0], 5);
  EXPECT_EQ(c.Increase(Stmt("11", 5, 1))[0], 5) << "another user is another statement";
  EXPECT_EQ(c.Len(), 20u);
  // The cache is full, so ten new entries push out the ten oldest, those of user 10.
  c.Increase(Stmt("12", 1, 1));
  EXPECT_EQ(c.Len(), 20u);
  // The first statement's counters were evicted: it counts as new again.
  EXPECT_EQ(c.Increase(Stmt("10", 6, 2))[0], 6);
}

TEST(LargestByExecTime, LargestFirstWithoutIdleStatements) {
  auto inc = [](double exec) {
    TopQueryCounts c{};
    c[kTotalExecTime] = exec;
    return c;
  };
  const std::vector<TopQueryCounts> incs = {inc(1), inc(0), inc(5), inc(3), inc(0.5)};
  // Positions, not values: 5 is at 2, 3 at 3 and 1 at 0. Position 1 has no execution time and is
  // missing even when n exceeds the candidates.
  EXPECT_EQ(LargestByExecTime(incs, 3), (std::vector<size_t>{2, 3, 0}));
  EXPECT_EQ(LargestByExecTime(incs, 10), (std::vector<size_t>{2, 3, 0, 4}));
  EXPECT_TRUE(LargestByExecTime(incs, 0).empty());
  EXPECT_TRUE(LargestByExecTime(incs, -1).empty());
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
