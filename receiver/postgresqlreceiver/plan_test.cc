/*
 * Checks the plan helpers in two halves: table-driven tests of the pure text functions, which need
 * no server, and a fixture that runs ExplainQuery against a PostgreSQL server shared by its tests.
 * The fixture creates its tables and functions once and opens a new pool for each test. After
 * explaining, the tests query through that same pool to show that neither the data nor the session
 * settings have changed.
 */
#include "receiver/postgresqlreceiver/plan.h"

#include <gtest/gtest.h>

#include "internal/sqldb/sqldb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::postgresqlreceiver {
namespace {

// The cases fix where the first word ends: VALUES(1) counts although a parenthesis follows
// directly, while SELECTX does not pass for SELECT. A text that is empty, holds just a comment or
// never closes its comment has no first word and is refused.
TEST(PostgresqlPlanTest, ExplainableStatements) {
  struct Case {
    const char* query;
    bool want;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"  /* a */\n-- b\nselect * from t", true},
      {"with x as (select 1) select * from x", true},
      {"VALUES(1)", true},
      {"table t", true},
      {"-- only a comment", false},
      {"/* unclosed select 1", false},
      {"SHOW work_mem", false},
      {"CREATE TABLE t (a int)", false},
      {"EXPLAIN SELECT 1", false},
      {"", false},
      {"SELECTX 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExplainableQuery(c.query), c.want) << c.query;
}

// Where want equals in, the text must come back byte for byte. The interval cases show that a
// field qualifier written after the parameter, such as HOUR TO MINUTE, moves inside the cast with
// the type, and datetext shows that a type name has to match as a whole word.
TEST(PostgresqlPlanTest, RepairsOutsideProtectedText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT EXTRACT($1 FROM created) FROM t", "SELECT pg_catalog.extract($1, created) FROM t"},
      {"SELECT 'EXTRACT($1 FROM x)', /* EXTRACT($1 FROM y) */ $$EXTRACT($1 FROM z)$$",
       "SELECT 'EXTRACT($1 FROM x)', /* EXTRACT($1 FROM y) */ $$EXTRACT($1 FROM z)$$"},
      {"SELECT date $1", "SELECT CAST($1 AS date)"},
      {"SELECT TIMESTAMP WITH TIME ZONE $2", "SELECT CAST($2 AS TIMESTAMP WITH TIME ZONE)"},
      {"SELECT interval $1 HOUR TO MINUTE", "SELECT CAST($1 AS interval HOUR TO MINUTE)"},
      {"SELECT interval $3 day to second, timestamp $2",
       "SELECT CAST($3 AS interval day to second), CAST($2 AS timestamp)"},
      // Nested comments protect up to the outermost close.
      {"SELECT /* a /* b */ EXTRACT($1 FROM x) */ 1", "SELECT /* a /* b */ EXTRACT($1 FROM x) */ 1"},
      // An unterminated quote protects the rest.
      {"SELECT 'open date $1", "SELECT 'open date $1"},
      {"SELECT datetext $1", "SELECT datetext $1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RepairNormalizedQuery(c.in), c.want) << c.in;
}

// Offsets count bytes and the end is exclusive. In E'a\'b' x the span is {1, 7}: it starts at the
// quote, not at the E, and ends one past the closing quote at byte 6. A line comment stops before
// its newline, and $1 opens no dollar quote.
TEST(PostgresqlPlanTest, ProtectedSpans) {
  using Spans = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::string text;
    Spans want;
  };
  const Case cases[] = {
      {"E'a\\'b' x", {{1, 7}}},
      {"'c''d' x", {{0, 6}}},
      {"$x$ it's $x$ y", {{0, 12}}},
      {"\"a\"\"b\" c", {{0, 6}}},
      {"$$ a $$", {{0, 7}}},
      {"$1 + $2", {}},
      // The e of a longer word, or after a digit or underscore, escapes
      // nothing: the backslash is plain and the quote after it closes.
      {"some'a\\'b", {{4, 8}}},
      {"1e'\\' x", {{2, 5}}},
      {"_e'\\' x", {{2, 5}}},
      {"a -- c\nb", {{2, 6}}},
      {"/* a /* b */ c */ d", {{0, 17}}},
      {"'unterminated", {{0, 13}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProtectedSpans(c.text), c.want) << c.text;
}

class PostgresqlExplainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the server to the static pointer, so TearDownTestSuite has to delete it. A
    // null pointer leaves the suite without tables, and SetUp then skips each test.
    server_ = testservers::StartOrFail<testservers::Postgres>().release();
    if (server_ == nullptr) return;
    // sneaky() is declared IMMUTABLE but reaches the INSERT in note(), and slow() sleeps for 30
    // seconds under the same label. The planner may evaluate such functions while it plans, so a
    // plain EXPLAIN can already run them.
    for (const char* sql : {
             "CREATE TABLE t (id int primary key, created timestamptz)",
             "CREATE TABLE audit (n int)",
             "CREATE FUNCTION note() RETURNS int VOLATILE LANGUAGE sql AS 'INSERT INTO audit VALUES (1) RETURNING n'",
             "CREATE FUNCTION sneaky() RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
             "'BEGIN RETURN note(); END'",
             "CREATE FUNCTION slow() RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
             "'BEGIN PERFORM pg_sleep(30); RETURN 1; END'",
         }) {
      Exec(sql);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << testservers::Postgres::SkipReason();
    auto db = sqldb::Open("postgres", server_->ConnString());
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    db_->SetMaxOpenConns(1);  // the explain's connection is the one reused after
  }
  // Uses a pool of its own because the suite's set-up runs before a test has filled db_. The
  // return type must stay void, as ASSERT_TRUE leaves the function with a bare return.
  static void Exec(const std::string& sql) {
    auto db = sqldb::Open("postgres", server_->ConnString());
    ASSERT_TRUE(db.ok());
    auto rows = (*db)->Query(Context::Background(), sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  }
  // Gives the first column of the first row as text, turning a 64-bit count such as 0 into "0". A
  // failed query, no row or another column type gives "", which matches none of the values
  // ExpectServerUntouched compares with.
  std::string One(const std::string& sql) {
    auto rows = db_->Query(Context::Background(), sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return "";
    std::vector<sqldb::Value> row;
    if (!(*rows)->Next() || (*rows)->Scan(row)) return "";
    if (const auto* s = std::get_if<std::string>(&row[0])) return *s;
    if (const auto* i = std::get_if<int64_t>(&row[0])) return std::to_string(*i);
    return "";
  }
  // What must hold after every explain: nothing written, nothing left on
  // the session.
  void ExpectServerUntouched() {
    EXPECT_EQ(One("SELECT count(*) FROM audit"), "0");
    // "auto" and, below, "0" are the server's defaults, so a setting that outlived the explain's
    // transaction would show here.
    EXPECT_EQ(One("SHOW plan_cache_mode"), "auto");
    EXPECT_EQ(One("SHOW statement_timeout"), "0");
    // pg_prepared_statements lists the statements of the current session alone. The check
    // therefore depends on the pool being limited to one connection, which makes this the session
    // that ran the explain.
    EXPECT_EQ(One("SELECT count(*) FROM pg_prepared_statements"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM t"), "0");
  }
  static testservers::Postgres* server_;
  std::unique_ptr<sqldb::DB> db_;
};
testservers::Postgres* PostgresqlExplainTest::server_ = nullptr;

TEST_F(PostgresqlExplainTest, GenericPlanWithNullParameters) {
  // Covers a negative query id and a query that needs repair first: "timestamp $2" does not parse
  // until it becomes CAST($2 AS timestamp).
  Result<std::string> plan = ExplainQuery(
      Context::Background(), *db_, "SELECT * FROM t WHERE id = $1 AND created > timestamp $2", "-42", Logger::Nop());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_NE(plan->find("\"Node Type\""), std::string::npos) << *plan;
  Result<std::string> none = ExplainQuery(Context::Background(), *db_, "SELECT 1", "7", Logger::Nop());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_NE(none->find("\"Result\""), std::string::npos) << *none;
  // A statement that cannot be explained is a success with an empty plan, not an error.
  Result<std::string> skipped = ExplainQuery(Context::Background(), *db_, "SHOW work_mem", "8", Logger::Nop());
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, "");
  ExpectServerUntouched();
}

// An empty error_part means that the statement must be planned successfully. The INSERT is such a
// case: EXPLAIN plans it without running it, so t still has no rows afterwards.
TEST_F(PostgresqlExplainTest, StatementsOfOthersCannotChangeTheServer) {
  struct Case {
    const char* name;
    std::string query;
    std::string query_id;
    std::string error_part;
  };
  const Case cases[] = {
      // Planning folds the IMMUTABLE function, which writes through a
      // VOLATILE one: refused by the read-only transaction.
      {"immutable writer", "SELECT sneaky() FROM t WHERE id = $1", "11", "read-only transaction"},
      // A second statement is refused by the protocol-level preparation.
      {"two statements", "SELECT 1; DELETE FROM audit", "12", "cannot insert multiple commands"},
      {"a write", "INSERT INTO t VALUES ($1, now())", "13", ""},
      // A query id is a number, never SQL.
      {"query id", "SELECT 1", "1 AS SELECT 1; DROP TABLE t; --", "invalid query id"},
      // The statement time-out ends the folding of a sleeping function.
      {"sleeper", "SELECT slow() FROM t", "14", "statement timeout"},
  };
  for (const Case& c : cases) {
    Result<std::string> plan = ExplainQuery(Context::Background(), *db_, c.query, c.query_id, Logger::Nop(),
                                            std::chrono::milliseconds(300));
    if (c.error_part.empty()) {
      EXPECT_TRUE(plan.ok()) << c.name << ": " << plan.error().Message();
    } else {
      ASSERT_FALSE(plan.ok()) << c.name;
      EXPECT_NE(plan.error().Message().find(c.error_part), std::string::npos)
          << c.name << ": " << plan.error().Message();
    }
    // Runs after failures too. A connection left inside an aborted transaction would refuse these
    // queries, so this also shows that the error paths roll back.
    ExpectServerUntouched();
  }
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
