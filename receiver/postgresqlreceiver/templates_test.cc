/*
 * Checks how the arguments shape the two statements and how numbers are printed. Each statement
 * test builds a plain text without exclusions, checks its landmarks, and then edits that text into
 * the one expected for other arguments. Comparing the whole result shows that nothing else
 * changed.
 */
#include "receiver/postgresqlreceiver/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/textedit/replace_once.h"

namespace quarnel::postgresqlreceiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using textedit::ReplaceOnce;

// The quote in the second name shows whether literals are escaped.
const std::vector<std::string> kExcluded = {"scratch", "o'brien"};

// The statement text itself is run against a real server by the agent
// tests; here: what the arguments change in it, and nothing else.
TEST(Templates, QuerySampleTakesLimitStartAndExclusions) {
  const std::string plain = QuerySampleStatement(1000, 0, {});
  EXPECT_TRUE(plain.starts_with("SELECT\n")) << plain;
  EXPECT_TRUE(plain.ends_with("\n    )\nLIMIT 1000;\n")) << plain;
  EXPECT_THAT(plain, HasSubstr("AND sa.pid != pg_backend_pid()"));
  EXPECT_THAT(plain, HasSubstr("sa.query_start < TO_TIMESTAMP(0)\n      AND sa.state = 'idle'"));
  // A bare NOT IN would not do here, as the idle filter has its own on sa.pid.
  EXPECT_THAT(plain, Not(HasSubstr("sa.datname, '') NOT IN")));

  // The exclusions go right after the start filter, as literals with their
  // quotes doubled.
  std::string want = ReplaceOnce(plain, "AND sa.query_start IS NOT NULL\n",
                                 "AND sa.query_start IS NOT NULL\n    \n"
                                 "    AND COALESCE(sa.datname, '') NOT IN ('scratch','o''brien')\n");
  // 1735000000.25 is above one million and so appears in exponent notation, with its fraction
  // kept.
  want = ReplaceOnce(want, "TO_TIMESTAMP(0)", "TO_TIMESTAMP(1.73500000025e+09)");
  want = ReplaceOnce(want, "LIMIT 1000;", "LIMIT 25;");
  EXPECT_EQ(QuerySampleStatement(25, 1735000000.25, kExcluded), want);
}

TEST(Templates, TopQueryTakesLimitAndExclusions) {
  const std::string plain = TopQueryStatement(1000, {});
  EXPECT_TRUE(plain.starts_with("SELECT\n")) << plain;
  EXPECT_TRUE(plain.ends_with("\nORDER BY calls DESC\nLIMIT 1000;")) << plain;
  EXPECT_THAT(plain, HasSubstr("FROM\n  pg_stat_statements as pg_stat_statements\n"));
  EXPECT_THAT(plain, HasSubstr("AND query NOT LIKE '/* tessark-ignore */%'"));
  // This statement has no other NOT IN, so the short pattern is enough.
  EXPECT_THAT(plain, Not(HasSubstr("NOT IN")));

  // The clause has to land inside WHERE, ahead of ORDER BY.
  std::string want = ReplaceOnce(plain, "\nORDER BY", "\n  AND datname NOT IN ('scratch','o''brien')\nORDER BY");
  want = ReplaceOnce(want, "LIMIT 1000;", "LIMIT 7;");
  EXPECT_EQ(TopQueryStatement(7, kExcluded), want);
}

TEST(Templates, NumbersReadBackAsTheyWere) {
  // The pairs sit on both sides of each switch of notation: 999999.5 and 1e6, 0.0001 and 0.00001.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1735000000.25, "1.73500000025e+09"},
      {1e6, "1e+06"},     {999999.5, "999999.5"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {12.5, "12.5"},     {1735000000, "1.735e+09"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(StatementNumber(v), want) << v;
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
