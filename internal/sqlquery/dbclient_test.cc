/*
 * Runs the SQL client against scripted cursors and, where they can be started, real Postgres and
 * MariaDB servers. A FakeResult goes into a FakeDb, the client turns its cursor into rows, and the
 * tests compare the texts, the joined error message and the number of Close calls. QueryRows
 * results are compared as maps. With QueryEachRow a row can be read only inside the callback, so
 * the lambdas copy what they see into strings that are compared after the call.
 */
#include "internal/sqlquery/dbclient.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/sqlquery/datasource.h"
#include "internal/sqlquery/fakedb_test.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::sqlquery {
namespace {

using fakedb::FakeDb;
using fakedb::FakeResult;

// Runs one query over a fresh fake. The fake counts Close calls, so a caller that wants the count
// passes keep, which shares ownership and lets the FakeDb outlive the client made here.
QueryResult RunQuery(FakeResult r, std::shared_ptr<FakeDb>* keep = nullptr) {
  auto db = std::make_shared<FakeDb>(std::move(r));
  if (keep != nullptr) *keep = db;
  return NewDbClient(db, "SELECT x", Logger::Nop(), {})->QueryRows(Context::Background());
}

TEST(DbClientTest, ColumnTexts) {
  struct Case {
    const char* name;
    sqldb::Value v;
    const char* want;
  };
  // The wanted texts pin down cases where conversions easily differ. The unsigned value is 2^64-1,
  // which a signed conversion would print as -1. 1704164645 seconds is 2024-01-02 03:04:05 UTC;
  // the .12 shows that trailing zeros of the fraction are dropped, and an offset of 3600 seconds
  // moves the same instant to 04:04:05+01:00. Comparing texts also lets NaN and -0 be checked,
  // which == on doubles could not do.
  const Case cases[] = {
      {"integer", int64_t{-42}, "-42"},
      {"unsigned", uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {"boolean", true, "true"},
      {"text", std::string("héllo"), "héllo"},
      {"bytes of a decimal", sqldb::Bytes{"4.1"}, "4.1"},
      {"one million", 1e6, "1e+06"},
      {"small", 0.00001, "1e-05"},
      {"below the exponent limit", 123456.5, "123456.5"},
      {"shortest digits", 0.1, "0.1"},
      {"negative zero", -0.0, "-0"},
      {"not a number", std::nan(""), "NaN"},
      {"utc time", sqldb::Timestamp{.unix_nanos = 1704164645120000000}, "2024-01-02T03:04:05.12Z"},
      {"time with offset", sqldb::Timestamp{.unix_nanos = 1704164645000000000, .offset_seconds = 3600, .utc = false},
       "2024-01-02T04:04:05+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunQuery({.columns = {"c"}, .rows = {{c.v}}});
    EXPECT_FALSE(got.err) << got.err.Message();
    // ASSERT rather than EXPECT, because the next line indexes the first row and must not run on
    // an empty vector.
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0], (StringMap{{"c", c.want}}));
  }
}

TEST(DbClientTest, NullColumnsAreLeftOutAndWarned) {
  // std::monostate is the empty holder that stands for NULL. The middle row has none, so it must
  // contribute neither a warning nor a blank line to the message.
  auto got = RunQuery({.columns = {"a", "b", "c"},
                       .rows = {{int64_t{1}, std::monostate{}, std::monostate{}},
                                {int64_t{2}, int64_t{3}, int64_t{4}},
                                {std::monostate{}, int64_t{5}, int64_t{6}}}});
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0], (StringMap{{"a", "1"}}));
  EXPECT_EQ(got.rows[1], (StringMap{{"a", "2"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(got.rows[2], (StringMap{{"b", "5"}, {"c", "6"}}));
  EXPECT_TRUE(Is(got.err, NullColumnWarning()));
  // Row 0 gives two warnings joined by "; ", row 2 gives one after a new line. Within a row they
  // come as b, then c.
  EXPECT_EQ(got.err.Message(), "column \"b\": NULL value; column \"c\": NULL value\ncolumn \"a\": NULL value");
}

TEST(DbClientTest, ColumnsNamedAlikeKeepTheLast) {
  // A map holds one entry per name, so one of the two values has to give way: the 2 of the second
  // column is kept, not the 1.
  auto got = RunQuery({.columns = {"v", "v"}, .rows = {{int64_t{1}, int64_t{2}}}});
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0], (StringMap{{"v", "2"}}));
}

TEST(DbClientTest, FailuresEndTheQueryWithNoRows) {
  struct Case {
    const char* name;
    FakeResult r;
    const char* want;
    // Close calls expected: 0 when the query itself fails, since no cursor was handed out, and 1
    // once a cursor exists, however the call ends.
    int closed;
  };
  // In the scan case row 0 is read successfully before row 1 fails, yet the result must be empty:
  // QueryRows does not return a partial result.
  const Case cases[] = {
      {"query", {.query_error = Error::New("no such table")}, "no such table", 0},
      {"column types",
       {.columns = {"a"}, .rows = {{int64_t{1}}}, .column_error = Error::New("bad types")},
       "bad types",
       1},
      {"scan of the second row",
       {.columns = {"a"}, .rows = {{int64_t{1}}, {int64_t{2}}}, .scan_error_at = 1},
       "scan failed",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeDb> db;
    auto got = RunQuery(c.r, &db);
    EXPECT_TRUE(got.rows.empty());
    EXPECT_EQ(got.err.Message(), c.want);
    EXPECT_EQ(db->closed, c.closed);
  }
  // A result without rows is not a failure: no error is set, and the cursor still has to be
  // closed.
  std::shared_ptr<FakeDb> db;
  auto none = RunQuery({.columns = {"a"}}, &db);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.err);
  EXPECT_EQ(db->closed, 1);
}

TEST(DbClientTest, EachRowIsHandedOnAsItIsRead) {
  // Each row as the callback sees it: what Find gives for a, b and a column
  // the query lacks ("-" for none).
  struct Case {
    const char* name;
    FakeResult r;
    std::vector<std::string> want_rows;
    const char* want_err;
  };
  // In the first case the columns are b, a, b. Row 0 holds 1, x, 2.5, so Find gives x for a, 2.5
  // (the last b) for b and nothing for c, hence "x 2.5 -". In the second case row 0 was already
  // handed over when row 1 fails, so unlike with QueryRows it stays visible to the caller.
  const Case cases[] = {
      {"texts, a NULL, columns named alike",
       {.columns = {"b", "a", "b"},
        .rows = {{int64_t{1}, std::string("x"), 2.5}, {int64_t{3}, std::monostate{}, true}}},
       {"x 2.5 -", "- true -"},
       "column \"a\": NULL value"},
      {"a scan error after a row: the rows so far, then the error",
       {.columns = {"a", "b"},
        .rows = {{std::string("r0"), int64_t{7}}, {std::string("r1"), int64_t{8}}},
        .scan_error_at = 1},
       {"r0 7 -"},
       "scan failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_shared<FakeDb>(c.r);
    std::vector<std::string> got;
    Error err = NewDbClient(db, "SELECT x", Logger::Nop(), {})
                    ->QueryEachRow(Context::Background(), {}, [&got](const Row& row) {
                      std::string line;
                      for (const char* col : {"a", "b", "c"}) {
                        const std::string* text = row.Find(col);
                        line += (line.empty() ? "" : " ") + (text != nullptr ? *text : std::string("-"));
                      }
                      got.push_back(line);
                    });
    EXPECT_EQ(got, c.want_rows);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(db->closed, 1);
  }
}

// Columns by position: integers and doubles also as numbers (before and
// after their text is formed), texts formed once and kept for the row.
TEST(DbClientTest, RowsReadByPositionAndAsNumbers) {
  auto db = std::make_shared<FakeDb>(FakeResult{.columns = {"i", "d", "s", "n"},
                                                .rows = {{int64_t{7}, 2.5, std::string("x"), std::monostate{}},
                                                         {int64_t{8}, std::monostate{}, std::string("y"), 1e6}}});
  std::vector<std::string> got;
  Error err = NewDbClient(db, "SELECT x", Logger::Nop(), {})
                  ->QueryEachRow(Context::Background(), {}, [&got](const Row& row) {
                    EXPECT_EQ(row.Index("missing"), Row::kNoColumn);
                    // The position of an absent column may be passed on unchecked: Text and Int
                    // answer null for it, and Find relies on this when it calls
                    // Text(Index(column)).
                    EXPECT_EQ(row.Text(Row::kNoColumn), nullptr);
                    EXPECT_EQ(row.Int(Row::kNoColumn), nullptr);
                    std::string line;
                    for (const char* col : {"i", "d", "s", "n"}) {
                      const size_t at = row.Index(col);
                      const std::string* first = row.Text(at);
                      const std::string* again = row.Find(col);
                      // Compares addresses, not contents. A text is moved out of its holder when
                      // first asked for, so a second call has to return the stored string instead
                      // of converting again.
                      EXPECT_EQ(first, again);
                      line += std::string(line.empty() ? "" : " ") + (first != nullptr ? *first : "-");
                      // Read after Text, so this shows that forming the text leaves the number
                      // readable.
                      if (const int64_t* i = row.Int(at)) line += ":i" + std::to_string(*i);
                      if (const double* d = row.Double(at)) line += ":d" + std::to_string(*d);
                    }
                    // The map is built after the texts were taken and must still hold them; with
                    // one NULL among four columns its size is 3.
                    line += " " + std::to_string(row.ToStringMap().size());
                    got.push_back(line);
                  });
  // std::to_string writes a double with six decimals, so 2.5 appears as the text 2.5 and as
  // d2.500000. The position of n is the same in both rows, though it is NULL in the first and a
  // double in the second.
  EXPECT_EQ(got, (std::vector<std::string>{"7:i7 2.5:d2.500000 x - 3", "8:i8 - y 1e+06:d1000000.000000 3"}));
  EXPECT_EQ(err.Message(), "column \"n\": NULL value\ncolumn \"d\": NULL value");
}

TEST(DbClientTest, QueryLoggingCarriesTextAndParameters) {
  auto core = std::make_shared<ObserverCore>();
  auto db = std::make_shared<FakeDb>(FakeResult{.columns = {"a"}});
  const std::vector<sqldb::Arg> args{sqldb::Arg(int64_t{5}), sqldb::Named("since", "x")};
  // Off runs first, so with the shared core logged[0] is the entry without fields and logged[1]
  // the one with them.
  for (bool on : {false, true}) {
    DbSQLClient client(db, Logger(core), TelemetryConfig{.logs = {.query = on}}, "SELECT a WHERE b > $1");
    // The fields are made from the arguments passed in, here "q"; the entry checked below carries
    // the client's own SQL text.
    EXPECT_EQ(client.PrepareQueryFields("q", args).size(), on ? 2u : 0u);
    (void)client.QueryRows(Context::Background(), args);
  }
  auto logged = core->WithMessage("Running query");
  // The message is logged with the setting off too; the setting decides only about its fields.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].Find("query"), nullptr);
  ASSERT_NE(logged[1].Find("query"), nullptr);
  EXPECT_EQ(logged[1].Find("query")->AsString(), "SELECT a WHERE b > $1");
  ASSERT_NE(logged[1].Find("parameters"), nullptr);
  EXPECT_EQ(logged[1].Find("parameters")->AsList().size(), 2u);
  EXPECT_EQ(logged[1].Find("parameters")->AsList()[0].AsInt(), 5);
}

// The same conversions on what the real drivers hand over.
TEST(DbClientTest, RowsFromRealServers) {
  struct Server {
    const char* driver;
    std::string source;
    const char* sql;
  };
  // Holds the servers that started, so one alone is enough for the test to run. Each statement
  // yields the same six columns in its own dialect, which lets a single expected map serve both;
  // X'78' is the byte of the letter x.
  std::vector<Server> servers;
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (pg) {
    servers.push_back({"postgres", pg->ConnString(),
                       "SELECT 4.1::numeric AS d, 1000000::float8 AS f, NULL::text AS n, 'x'::bytea AS b, 7 AS i, "
                       "timestamptz '2024-01-02 03:04:05+00' AS t"});
  }
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (my) {
    servers.push_back({"mysql", my->DataSource() + "?parseTime=true",
                       "SELECT 4.1 AS d, CAST(1000000 AS DOUBLE) AS f, NULL AS n, X'78' AS b, 7 AS i, "
                       "CAST('2024-01-02 03:04:05' AS DATETIME) AS t"});
  }
  if (servers.empty())
    GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  for (const Server& s : servers) {
    SCOPED_TRACE(s.driver);
    auto db = sqldb::Open(s.driver, s.source);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // DbWrapper does not own the handle, so db has to stay alive until the query has returned.
    auto got = NewDbClient(std::make_shared<DbWrapper>(db->get()), s.sql, Logger::Nop(), {})
                   ->QueryRows(Context::Background());
    EXPECT_EQ(got.err.Message(), "column \"n\": NULL value");
    ASSERT_EQ(got.rows.size(), 1u);
    // n is NULL and therefore missing here, leaving five of the six columns.
    EXPECT_EQ(got.rows[0],
              (StringMap{{"d", "4.1"}, {"f", "1e+06"}, {"b", "x"}, {"i", "7"}, {"t", "2024-01-02T03:04:05Z"}}));
  }
}

}  // namespace
}  // namespace quarnel::sqlquery
