/*
 * Compares BuildTdsBatch's output with the whole expected text, so type names, order, spacing and
 * quoting are all pinned. No server is involved: one test walks a table of statements and
 * arguments, the other checks that names with characters outside letters, digits and underscore,
 * or with nothing left after the "@", give an error.
 */
#include "internal/sqldb/tdsbatch.h"

#include <gtest/gtest.h>

namespace quarnel::sqldb {
namespace {

TEST(TdsBatchTest, ParametersGoThroughSpExecuteSql) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Arg> args;
    std::string want;
  };
  // 1500000000 nanoseconds is 1.5 s after the epoch, hence 00:00:01.5Z; bytes 01 and FF become
  // 0x01FF. The quote in "it's" is doubled only once, since the values stand outside the quoted
  // declarations.
  const Case cases[] = {
      {"no parameters", "SELECT 1", {}, "SELECT 1"},
      {"positional",
       "SELECT @p1, @p2",
       {Arg(int64_t{7}), Arg("it's")},
       "EXEC sp_executesql N'SELECT @p1, @p2', N'@p1 bigint, @p2 nvarchar(max)', @p1 = 7, @p2 = N'it''s'"},
      {"named",
       "SELECT * FROM t WHERE ts > @lookbackTime AND n < @maxSampleCount",
       {Named("lookbackTime", int64_t{-60}), Named("@maxSampleCount", int64_t{1000})},
       "EXEC sp_executesql N'SELECT * FROM t WHERE ts > @lookbackTime AND n < @maxSampleCount', "
       "N'@lookbackTime bigint, @maxSampleCount bigint', @lookbackTime = -60, @maxSampleCount = 1000"},
      {"other types",
       "SELECT @p1, @p2, @p3, @p4, @p5",
       {Arg(Value{}), Arg(true), Arg(2.5), Arg(Bytes{"\x01\xff"}), Arg(Timestamp{.unix_nanos = 1500000000})},
       "EXEC sp_executesql N'SELECT @p1, @p2, @p3, @p4, @p5', N'@p1 nvarchar(max), @p2 bit, @p3 float, @p4 "
       "varbinary(max), @p5 datetimeoffset(7)', @p1 = NULL, @p2 = 1, @p3 = 2.5, @p4 = 0x01FF, @p5 = "
       "'1970-01-01T00:00:01.5Z'"},
      {"quote in the statement",
       "SELECT 'a' + @p1",
       {Arg("b")},
       "EXEC sp_executesql N'SELECT ''a'' + @p1', N'@p1 nvarchar(max)', @p1 = N'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildTdsBatch(c.sql, c.args);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TdsBatchTest, RefusesNamesThatWouldChangeTheBatch) {
  for (const char* name : {"x; DROP TABLE t", "a b", "@", "n'"}) {
    auto got = BuildTdsBatch("SELECT 1", {Named(name, int64_t{1})});
    ASSERT_FALSE(got.ok()) << name;
    // The message quotes the name as given, before a leading "@" is dropped.
    EXPECT_EQ(got.error().Message(), "tds: invalid parameter name " + Quote(name));
  }
}

}  // namespace
}  // namespace quarnel::sqldb
