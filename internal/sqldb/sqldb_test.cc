/*
 * Runs the SQL layer against live PostgreSQL and MariaDB servers, and against ports that are
 * closed or answer junk. Helpers that know no driver drain cursors, read single values and check
 * how a cursor ends; each suite hands them SQL in its server's dialect. A suite's tests share one
 * server through a static pointer, while every test opens its own handle. Pool limits set in one
 * test therefore do not reach the next, but tables and accounts created at the server do. The
 * tests that kill a server stand last in their suites and restart it before they end.
 */
#include "internal/sqldb/sqldb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/testing/ports.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/sqldb/datasource.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::sqldb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads to the end of the rows, which also gives the cursor's connection back to the pool. Err()
// is not asked, so a result cut short looks like a shorter one: callers check the size.
std::vector<std::vector<Value>> All(Rows& rows) {
  std::vector<std::vector<Value>> out;
  std::vector<Value> row;
  while (rows.Next()) {
    EXPECT_TRUE(rows.Scan(row).ok());
    // A copy, not a move: row keeps its holders for the next Scan to fill.
    out.push_back(row);
  }
  return out;
}

// The single value of a one-row, one-column result.
Value One(DB& db, const std::string& sql, const std::vector<Arg>& args = {}) {
  // Failures are recorded with EXPECT and followed by a return by hand, because the ASSERT macros
  // return nothing and do not compile in a function with a result. The empty Value returned then
  // equals SQL NULL, so a caller's comparison with a real value fails as well.
  auto rows = db.Query(Context::Background(), sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  if (!rows.ok()) return {};
  auto all = All(**rows);
  EXPECT_EQ(all.size(), 1u);
  if (all.size() != 1 || all[0].size() != 1) return {};
  return all[0][0];
}

// A cursor reads its rows from the server as it advances: an error the
// server reports after some rows ends the rows, the rows before it having
// been handed over, and the connection goes back to the pool.
void ExpectRowsThenError(DB& db, const std::string& sql, int64_t rows_before, const std::string& error) {
  // sql must number its rows from 1 in the first column as an int64, since that column is compared
  // with the running count.
  auto rows = db.Query(Context::Background(), sql);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<Value> row;
  int64_t n = 0;
  while ((*rows)->Next()) {
    // An Error converts to true when it holds one, so ASSERT_FALSE here means that Scan succeeded.
    // A Result is asked with ok() instead.
    ASSERT_FALSE((*rows)->Scan(row));
    ++n;
    ASSERT_EQ(row.at(0), Value(n));
  }
  EXPECT_EQ(n, rows_before);
  EXPECT_NE((*rows)->Err().Message().find(error), std::string::npos) << (*rows)->Err().Message();
  // Checked before Close: the Next that gave false must have returned the connection by itself.
  EXPECT_EQ(db.Stats().in_use, 0);
  EXPECT_FALSE((*rows)->Close());
  EXPECT_EQ(One(db, "SELECT 1"), Value(int64_t{1}));
}

// A cursor given up before its end stops its statement and frees its
// connection, whether closed or destroyed; a query on a dedicated
// connection first ends the cursor open on it.
void ExpectEarlyEndsFreeTheConnection(DB& db, const std::string& endless, const std::string& running) {
  // With one slot, a connection that did not come back would be missed at once: the next query
  // would have none to take, and its background context has no deadline to end the wait. The limit
  // stays set on the handle after this function returns.
  db.SetMaxOpenConns(1);
  std::vector<Value> row;
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "destroyed");
    auto rows = db.Query(Context::Background(), endless);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // Three rows are read from a result of a billion, so the cursor is surely far from its end
    // when it is given up.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ(db.Stats().in_use, 1);
    if (close) {
      EXPECT_FALSE((*rows)->Close());
      EXPECT_FALSE((*rows)->Next());
    } else {
      // Destroys the cursor without a call to Close, so the destructor alone has to stop the
      // statement and free the slot.
      rows->reset();
    }
    EXPECT_EQ(db.Stats().in_use, 0);
    EXPECT_EQ(One(db, "SELECT 2"), Value(int64_t{2}));
  }
  {
    // The braces end the dedicated connection before the polling below. That polling goes through
    // the same handle, whose single slot would otherwise still be taken.
    auto conn = db.Connection(Context::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto first = (*conn)->Query(Context::Background(), endless);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_TRUE((*first)->Next());
    auto second = (*conn)->Query(Context::Background(), "SELECT 3");
    ASSERT_TRUE(second.ok()) << second.error().Message();
    // The first cursor object outlives its rows: once the second query has run, it reports the end
    // instead of reading rows that belong to the second.
    EXPECT_FALSE((*first)->Next());
    ASSERT_TRUE((*second)->Next());
    ASSERT_FALSE((*second)->Scan(row));
    EXPECT_EQ(row, std::vector<Value>{int64_t{3}});
  }
  // The statements given up do not run on at the server (it notices within
  // moments; a statement left running would go on for minutes).
  bool gone = false;
  // Up to 600 tries 100 ms apart, about a minute. The running query must count the given-up
  // statement without counting itself, or the result could not reach 0.
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = One(db, running) == Value(int64_t{0});
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

TEST(SqlDbTest, DriversWithoutALibraryHereAndUnknownNames) {
  struct Case {
    const char* driver;
    const char* error;
  };
  // Names are matched with their case, so "Postgres" is unknown although "postgres" has a driver.
  const Case cases[] = {
      {"oracle", "driver \"oracle\" is not available on this platform"},
      {"hdb", "driver \"hdb\" is not available on this platform"},
      {"snowflake", "driver \"snowflake\" is not available on this platform"},
      {"clickhouse", "driver \"clickhouse\" is not available on this platform"},
      {"Postgres", "unknown driver \"Postgres\""},
      {"", "unknown driver \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    // The expected answer is derived from the error text: a name that is "not available" is a
    // known one, and an "unknown driver" is not. The name also decides before the data source is
    // looked at, as the same odd string gives both kinds of error.
    EXPECT_TRUE(KnownDriver(c.driver) == (std::string(c.error).find("not available") != std::string::npos));
    auto db = Open(c.driver, "x://h:1/d");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), c.error);
    auto parts = OpenParts(c.driver, ConnParts{.host = "h"});
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().Message(), c.error);
  }
}

// Nothing listens on the port, or something that speaks no database
// protocol does: every driver fails with its reason, inside the deadline.
TEST(SqlDbTest, ClosedPortAndGarbageFailClearlyInTime) {
  const int closed = nettest::FreeLoopbackPort();
  // Answers every connection with bytes that no database speaks and keeps it open.
  const char junk[] = "\xff\xfe garbage \x00\x01\x02 HTTP/1.1 200 OK\r\n\r\n";
  // The length is passed because the bytes contain a zero, at which a string built from the
  // pointer alone would end. Since the connection stays open, the driver gets no hang-up to end
  // its wait.
  nettest::RudeListener garbage({.answer = std::string(junk, sizeof junk), .keep_open = true});
  ASSERT_NE(closed, 0);
  ASSERT_NE(garbage.Port(), 0);
  struct Case {
    const char* driver;
    std::string source;
    const char* want;  // part of the error
  };
  const std::string c = std::to_string(closed);
  const std::string g = std::to_string(garbage.Port());
  const Case cases[] = {
      {"postgres", "host=127.0.0.1 port=" + c + " user=x dbname=x", "Connection refused"},
      {"mysql", "x:y@tcp(127.0.0.1:" + c + ")/x", "mysql: Can't connect to server on '127.0.0.1' (111)"},
      {"sqlserver", "sqlserver://x:y@127.0.0.1:" + c + "?database=x", "tds: Unable to connect"},
      {"tds", "tds://x:y@127.0.0.1:" + c + "/x", "(Connection refused)"},
      {"postgres", "host=127.0.0.1 port=" + g + " user=x dbname=x", "postgres: "},
      {"mysql", "x:y@tcp(127.0.0.1:" + g + ")/x", "mysql: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.driver + (" " + tc.source));
    auto db = Open(tc.driver, tc.source);
    // Opening succeeds even for the closed port, because no connection is made before the query.
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto [ctx, cancel] = Context::Background().WithTimeout(3s);
    const auto start = Clock::now();
    auto rows = (*db)->Query(ctx, "SELECT 1");
    // Called after Query has returned, so the failure cannot come from this cancel. The limit of
    // 6s below leaves 3s beyond the deadline for the driver to give up.
    cancel();
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().Message().find(tc.want), std::string::npos) << rows.error().Message();
    EXPECT_LT(Clock::now() - start, 6s);
  }
}

// One server serves the whole suite, and db_ is opened anew for each test. When the server could
// not be started the pointer is null and SetUp skips, so test bodies may use server_ and db_
// without checking them.
class PostgresTest : public ::testing::Test {
 protected:
  // The raw pointer owns the server from here until TearDownTestSuite deletes it; deleting a null
  // one does nothing.
  static void SetUpTestSuite() { server_ = testservers::StartOrFail<testservers::Postgres>().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << testservers::Postgres::SkipReason() << "";
    auto db = Open("postgres", server_->ConnString());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  static testservers::Postgres* server_;
  std::unique_ptr<DB> db_;
};
testservers::Postgres* PostgresTest::server_ = nullptr;

TEST_F(PostgresTest, ValuesAreTypedByColumn) {
  auto rows = db_->Query(Context::Background(),
                         "SELECT 42::int8 AS i, 2.5::float8 AS f, true AS b, 'txt'::text AS t, NULL::int4 AS n, "
                         "4.10::numeric AS d, '\\x01ff'::bytea AS raw, "
                         "timestamptz '2024-01-02 03:04:05.5+00' AS ts, 7::int2 AS s");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> names;
  std::vector<std::string> types;
  for (const ColumnType& c : (*rows)->ColumnTypes()) {
    names.push_back(c.name);
    types.push_back(c.database_type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"i", "f", "b", "t", "n", "d", "raw", "ts", "s"}));
  // A NULL value does not hide its column's type: n is reported as INT4 although its only row is
  // NULL.
  EXPECT_EQ(types, (std::vector<std::string>{"INT8", "FLOAT8", "BOOL", "TEXT", "INT4", "NUMERIC", "BYTEA",
                                             "TIMESTAMPTZ", "INT2"}));
  auto all = All(**rows);
  ASSERT_EQ(all.size(), 1u);
  // int8 and int2 both arrive as int64_t, and numeric as its text, so that 4.10 keeps its last
  // zero. The timestamp is 1704164645.5 seconds after the epoch, which is 2024-01-02 03:04:05.5
  // UTC; its offset and utc fields are compared too, at their defaults of 0 and true.
  const std::vector<Value> want{int64_t{42},
                                2.5,
                                true,
                                std::string("txt"),
                                std::monostate{},
                                Bytes{"4.10"},
                                Bytes{"\x01\xff"},
                                Value(Timestamp{.unix_nanos = 1704164645500000000}),
                                int64_t{7}};
  EXPECT_EQ(all[0], want);
}

// Each row is typed as it is scanned into holders reused from row to row:
// a NULL after a value, a value after a NULL, a text that does not fit the
// holder of the row before.
TEST_F(PostgresTest, RowsAreTypedAsScannedIntoReusedHolders) {
  auto rows = db_->Query(Context::Background(),
                         "SELECT * FROM (VALUES (1::int8, 'a longer text than the next'::text, 1.5::numeric), "
                         "(NULL, NULL, NULL), (3, 'c', 2.25)) AS v(i, t, d)");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<Value> row;
  // Refused because no row is current yet. The same message comes back at the end of the test,
  // once the rows are over.
  EXPECT_EQ((*rows)->Scan(row).Message(), "sql: Scan called without calling Next");
  ASSERT_TRUE((*rows)->Next());
  ASSERT_FALSE((*rows)->Scan(row));
  EXPECT_EQ(row, (std::vector<Value>{int64_t{1}, std::string("a longer text than the next"), Bytes{"1.5"}}));
  // The first Scan moved the values out, so this one succeeds with empty holders that look just
  // like a row of NULLs. A caller therefore scans once for each Next and keeps what it needs.
  ASSERT_FALSE((*rows)->Scan(row));  // handed over already
  EXPECT_EQ(row, (std::vector<Value>{std::monostate{}, std::monostate{}, std::monostate{}}));
  ASSERT_TRUE((*rows)->Next());
  ASSERT_FALSE((*rows)->Scan(row));
  EXPECT_EQ(row, (std::vector<Value>{std::monostate{}, std::monostate{}, std::monostate{}}));
  ASSERT_TRUE((*rows)->Next());
  // Fills the holders with other values of the same types, to show that Scan replaces whatever the
  // caller left in them.
  row = {int64_t{9}, std::string("held before"), Bytes{"0"}};
  ASSERT_FALSE((*rows)->Scan(row));
  EXPECT_EQ(row, (std::vector<Value>{int64_t{3}, std::string("c"), Bytes{"2.25"}}));
  ASSERT_FALSE((*rows)->Scan(row));  // the last row: its result is gone already
  EXPECT_EQ(row, (std::vector<Value>{std::monostate{}, std::monostate{}, std::monostate{}}));
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Close());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_EQ((*rows)->Scan(row).Message(), "sql: Scan called without calling Next");
}

TEST_F(PostgresTest, PositionalParametersAndRefusedNames) {
  // The quote in a'b travels as data, apart from the statement text, and the number 5 is turned
  // into text by the server: together they give a'b5.
  EXPECT_EQ(One(*db_, "SELECT $1::text || $2::int8::text", {Arg("a'b"), Arg(int64_t{5})}), Value(std::string("a'b5")));
  // An empty Value is sent as SQL NULL; the cast in the statement gives the parameter its type.
  EXPECT_EQ(One(*db_, "SELECT $1::int4 IS NULL", {Arg(Value{})}), Value(true));
  auto named = db_->Query(Context::Background(), "SELECT 1", {Named("x", int64_t{1})});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().Message(), "postgres: named parameters are not supported; use $1, $2 ...");
  auto bad = db_->Query(Context::Background(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "postgres: ERROR:  relation \"no_such_table\" does not exist\n"
            "LINE 1: SELECT * FROM no_such_table\n"
            "                      ^");
}

// The statement is stopped at the server, not only abandoned by the client.
TEST_F(PostgresTest, DeadlineAndCancelStopTheStatementAtTheServer) {
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    auto [ctx, cancel] = by_deadline ? Context::Background().WithTimeout(300ms) : Context::Background().WithCancel();
    // Joined at the end of each round, so the thread does not outlive the round it cancels. It
    // works on its own copy of the cancel function.
    std::jthread canceller;
    if (!by_deadline)
      canceller = std::jthread([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c();
      });
    const auto start = Clock::now();
    auto rows = db_->Query(ctx, "SELECT pg_sleep(30)");
    // The context ends while Query itself is still waiting for the first row, so the error comes
    // from Query and not from a later Next.
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Message(), by_deadline ? "context deadline exceeded" : "context canceled");
    EXPECT_LT(Clock::now() - start, 3s);
    // Asked once, without polling: the statement has to be gone by the time Query has returned.
    // The pattern is anchored at the start, so this query, which begins with "SELECT count", does
    // not count itself.
    EXPECT_EQ(One(*db_,
                  "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'SELECT pg_sleep(30)%'"),
              Value(int64_t{0}));
    cancel();
  }
}

TEST_F(PostgresTest, PoolLimits) {
  db_->SetMaxOpenConns(1);
  // Takes the only slot, so the queries below have to wait for it.
  auto held = db_->Connection(Context::Background());
  ASSERT_TRUE(held.ok()) << held.error().Message();
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    auto rows = db_->Query(ctx, "SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Message(), "context deadline exceeded");
  }
  // A waiting query gets the connection once it comes back.
  auto waiting = std::async(std::launch::async, [&] { return db_->Query(Context::Background(), "SELECT 2").ok(); });
  // Gives the other thread time to start waiting for the slot before the connection is returned.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*held)->Query(Context::Background(), "SELECT 1").ok());
  EXPECT_TRUE((*held)->Close().ok());
  EXPECT_TRUE(waiting.get());
  // The waiting query was served by the returned connection. Its cursor was destroyed inside the
  // lambda, so by now the connection is idle and still the only one open.
  EXPECT_EQ(db_->Stats().open, 1);

  db_->SetMaxIdleConns(0);
  // With no idle connections kept, the one used here is closed as soon as it comes back, which
  // leaves 0 open.
  EXPECT_EQ(One(*db_, "SELECT 3"), Value(int64_t{3}));
  EXPECT_EQ(db_->Stats().open, 0);

  db_->SetMaxIdleConns(1);
  db_->SetConnMaxLifetime(50ms);
  // The backend's process id tells one server session from another. Two queries in quick
  // succession share a session; after the 100 ms pause the connection is older than its 50 ms
  // lifetime and the next query gets a new one.
  const Value pid1 = One(*db_, "SELECT pg_backend_pid()");
  EXPECT_EQ(One(*db_, "SELECT pg_backend_pid()"), pid1);
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(One(*db_, "SELECT pg_backend_pid()"), pid1);

  EXPECT_TRUE(db_->Close().ok());
  auto closed = db_->Query(Context::Background(), "SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "sql: database is closed");
}

// Handles sharing a limit hold no more connections together than it
// allows: a handle at the bound takes the slot of another's idle
// connection, and waits (within its context) while all are in use.
TEST_F(PostgresTest, HandlesSharingALimitStayWithinIt) {
  // The name marks these sessions at the server, so that db_, which has neither the name nor the
  // limit, can count them from outside.
  const std::string app = " application_name=shared-limit";
  auto limit = std::make_shared<ConnLimit>(2);
  std::vector<std::unique_ptr<DB>> dbs;
  for (const char* name : {"postgres", "template1", "postgres"}) {
    auto db = Open("postgres", server_->ConnString() + " dbname=" + name + app);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->ShareLimit(limit);
    dbs.push_back(std::move(*db));
  }
  // The sessions at the server (one closed a moment ago may still be
  // leaving it).
  const auto at_server = [&] {
    Value n;
    // Polls for at most 100 times 50 ms, about 5 seconds, and returns the last count seen, so that
    // a failed comparison shows the real number.
    for (int i = 0; i < 100; ++i) {
      n = One(*db_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'shared-limit'");
      if (n == Value(int64_t{2})) break;
      std::this_thread::sleep_for(50ms);
    }
    return n;
  };
  EXPECT_EQ(One(*dbs[0], "SELECT 1"), Value(int64_t{1}));
  EXPECT_EQ(One(*dbs[1], "SELECT 1"), Value(int64_t{1}));
  // The third handle finds both slots taken by idle connections. It closes that of dbs[0], idle
  // for longer than that of dbs[1], and opens its own, so the total stays at 2.
  EXPECT_EQ(One(*dbs[2], "SELECT 1"), Value(int64_t{1}));
  EXPECT_EQ(limit->Open(), 2);
  EXPECT_EQ(dbs[0]->Stats().open, 0);  // the longest idle gave its slot
  EXPECT_EQ(dbs[1]->Stats().open, 1);
  EXPECT_EQ(at_server(), Value(int64_t{2}));

  // Both idle connections are now taken into use. With nothing idle to close, dbs[0] can only wait
  // until its context ends.
  auto held1 = dbs[1]->Connection(Context::Background());
  auto held2 = dbs[2]->Connection(Context::Background());
  ASSERT_TRUE(held1.ok() && held2.ok());
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    auto rows = dbs[0]->Query(ctx, "SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Message(), "context deadline exceeded");
  }
  // A connection that falls idle elsewhere serves the waiting handle.
  auto waiting = std::async(std::launch::async, [&] { return dbs[0]->Query(Context::Background(), "SELECT 2").ok(); });
  std::this_thread::sleep_for(100ms);
  // The connection falls idle in dbs[1], not in the handle that waits: dbs[0] gets the slot by
  // having it closed and then opens one of its own. The total is 2 again, the other being held2.
  EXPECT_TRUE((*held1)->Close().ok());
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(limit->Open(), 2);
  EXPECT_EQ(at_server(), Value(int64_t{2}));

  // A closed handle gives its slots back.
  EXPECT_TRUE((*held2)->Close().ok());
  EXPECT_TRUE(dbs[2]->Close().ok());
  // What remains is the idle connection of dbs[0]; closing dbs[2] ended the one that held2 had
  // returned to it.
  EXPECT_EQ(limit->Open(), 1);

  // Many tasks on many handles at once: the server never sees more than
  // the bound.
  auto wide = std::make_shared<ConnLimit>(3);
  std::vector<std::unique_ptr<DB>> many;
  for (int i = 0; i < 6; ++i) {
    auto db = Open("postgres", server_->ConnString() + (i % 2 == 0 ? " dbname=postgres" : " dbname=template1") +
                                   " application_name=wide-limit");
    ASSERT_TRUE(db.ok());
    (*db)->ShareLimit(wide);
    many.push_back(std::move(*db));
  }
  std::atomic<bool> stop{false};
  // A plain int is enough: the watching thread alone writes it, and it is read after that thread
  // has been joined.
  int most = 0;
  std::jthread watch([&] {
    while (!stop) {
      most = std::max(most, wide->Open());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> failed{0};
  {
    // The inner block joins all eight tasks before stop is set, so the watcher samples for as long
    // as they run. It ends on that flag alone, and joining it first would wait forever.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          // Each task starts at a different offset and moves one handle further with each query:
          // task 7 begins at handle 1, then takes 2, 3 and so on. The eight tasks thus keep
          // competing across the six handles for three slots.
          DB& db = *many[static_cast<size_t>((t + i) % 6)];
          auto rows = db.Query(Context::Background(), "SELECT pg_sleep(0.005)");
          if (!rows.ok()) {
            ++failed;
            continue;
          }
          // Reading to the end gives the connection back.
          while ((*rows)->Next()) {
          }
        }
      });
    }
  }
  stop = true;
  watch.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(most, 3);
  // Shows that the watcher did see open connections; without it, a watcher that sampled nothing
  // would satisfy the bound above.
  EXPECT_GT(most, 0);
  Value n = One(*db_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'wide-limit'");
  ASSERT_TRUE(std::holds_alternative<int64_t>(n));
  EXPECT_LE(std::get<int64_t>(n), 3);
}

// The hook is asked for every new connection, not once per pool: a
// credential that changes between connections is used by the next one.
TEST_F(PostgresTest, ConnectHookIsAskedForEveryNewConnection) {
  // The hook refers to both variables, so they are declared before the handle and outlive it.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  auto db = OpenWithConnectHook("postgres", [&](const Context&) -> Result<std::string> {
    ++calls;
    if (fail) return Error::New("no credential today");
    // The call count becomes part of the session's name, so a query can tell which call of the
    // hook made the connection it runs on.
    return server_->ConnString() + " application_name=hook" + std::to_string(calls.load());
  });
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(calls, 0);  // opening connects nothing
  EXPECT_EQ(One(**db, "SELECT current_setting('application_name')"), Value(std::string("hook1")));
  // An idle connection is reused without asking again.
  EXPECT_EQ(One(**db, "SELECT current_setting('application_name')"), Value(std::string("hook1")));
  // A second connection at once asks again.
  auto held = (*db)->Connection(Context::Background());
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // The held connection is the idle one, hook1, so this query needs a second connection and the
  // hook is called again.
  EXPECT_EQ(One(**db, "SELECT current_setting('application_name')"), Value(std::string("hook2")));
  EXPECT_TRUE((*held)->Close().ok());
  (*db)->SetMaxIdleConns(0);
  // Leaves no idle connection behind, as none may be kept now. The next query therefore has to
  // call the hook, which then fails.
  EXPECT_EQ(One(**db, "SELECT 1"), Value(int64_t{1}));
  fail = true;
  auto rows = (*db)->Query(Context::Background(), "SELECT 1");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "no credential today");
  // The driver name is checked when the handle is opened, before the hook is ever called.
  auto unknown = OpenWithConnectHook("nosuch", [](const Context&) -> Result<std::string> { return std::string(); });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown driver \"nosuch\"");
}

// Protocol-level preparation: one statement only, named, not run; the
// statement answers to EXECUTE and DEALLOCATE on the same connection.
TEST_F(PostgresTest, PrepareNamesOneStatementWithoutRunningIt) {
  // A temporary table and a prepared statement belong to one server session, so the whole test
  // stays on one dedicated connection.
  auto conn = db_->Connection(Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->Query(Context::Background(), "CREATE TEMP TABLE p (a int)").error());
  Error two = (*conn)->Prepare(Context::Background(), "two", "SELECT 1; DROP TABLE p");
  ASSERT_TRUE(two);
  EXPECT_NE(two.Message().find("cannot insert multiple commands into a prepared statement"), std::string::npos)
      << two.Message();
  ASSERT_FALSE((*conn)->Prepare(Context::Background(), "ins", "INSERT INTO p VALUES ($1)"));
  // The array holds one entry per parameter. The length of 1 shows that the server worked out $1
  // while preparing, though no value was given.
  auto listed = (*conn)->Query(
      Context::Background(), "SELECT array_length(parameter_types, 1) FROM pg_prepared_statements WHERE name = 'ins'");
  ASSERT_TRUE(listed.ok());
  std::vector<Value> row;
  ASSERT_TRUE((*listed)->Next());
  ASSERT_FALSE((*listed)->Scan(row));
  EXPECT_EQ(row[0], Value(int64_t{1}));
  ASSERT_FALSE((*listed)->Close());
  auto count = [&] {
    auto rows = (*conn)->Query(Context::Background(), "SELECT count(*) FROM p");
    std::vector<Value> r;
    // A failure gives -1, which cannot be mistaken for an empty table.
    if (!rows.ok() || !(*rows)->Next() || (*rows)->Scan(r)) return int64_t{-1};
    return std::get<int64_t>(r[0]);
  };
  EXPECT_EQ(count(), 0);  // prepared, not run
  // The cursor is a temporary and is destroyed at the end of this line, which leaves the
  // connection free for the count.
  ASSERT_TRUE((*conn)->Query(Context::Background(), "EXECUTE ins(5)").ok());
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE((*conn)->Query(Context::Background(), "DEALLOCATE ins").ok());
  EXPECT_TRUE((*conn)->Close().ok());
}

TEST_F(PostgresTest, RowsAreReadAsTheCursorAdvances) {
  // Only g = 50000 makes the divisor 0, so rows 1 to 49999 arrive before the error. In the second
  // check the counting query contains the pattern it looks for, and leaves itself out by its
  // process id.
  ExpectRowsThenError(*db_, "SELECT g::int8, 1 / (50000 - g) FROM generate_series(1, 50000) g", 49999,
                      "postgres: ERROR:  division by zero");
  // In the select list, not FROM: the server then makes the rows as they
  // are sent instead of all of them first.
  ExpectEarlyEndsFreeTheConnection(*db_, "SELECT generate_series(1, 1000000000)::int8",
                                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                   "'%generate_series(1, 1000000000)%' AND pid <> pg_backend_pid()");
}

// Runs last in this suite: it kills the server.
TEST_F(PostgresTest, ZzServerKilledMidQueryThenRestarted) {
  // The query runs on another thread and gets 300 ms to reach the server, so that the kill hits it
  // in mid-statement.
  auto running = std::async(std::launch::async,
                            [&] { return db_->Query(Context::Background(), "SELECT pg_sleep(20)"); });
  std::this_thread::sleep_for(300ms);
  server_->Kill();
  auto failed = running.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("postgres: "), std::string::npos) << failed.error().Message();
  ASSERT_TRUE(server_->Restart());
  // The same handle works again after the restart: the broken connection is not reused, and a new
  // one is opened with the data source given at the start.
  EXPECT_EQ(One(*db_, "SELECT 1"), Value(int64_t{1}));
}

// Shares its server and skips as PostgresTest does. Parts() gives the address and login as
// separate fields, for tests that change one of them before opening a handle.
class MariaDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testservers::StartOrFail<testservers::MariaDb>().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << testservers::MariaDb::SkipReason() << "";
    auto db = Open("mysql", server_->DataSource());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  ConnParts Parts() const {
    return ConnParts{.host = "127.0.0.1",
                     .port = server_->Port(),
                     .database = testservers::MariaDb::kDatabase,
                     .user = testservers::MariaDb::kUser,
                     .password = testservers::MariaDb::kPassword};
  }
  static testservers::MariaDb* server_;
  std::unique_ptr<DB> db_;
};
testservers::MariaDb* MariaDbTest::server_ = nullptr;

TEST_F(MariaDbTest, ValuesAreTypedByColumn) {
  auto rows = db_->Query(Context::Background(),
                         "SELECT CAST(42 AS SIGNED) AS i, CAST(2.5 AS DOUBLE) AS f, 4.10 AS d, 'txt' AS t, NULL AS n, "
                         "CAST(18446744073709551615 AS UNSIGNED) AS u, X'01FF' AS raw");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> names;
  std::vector<std::string> types;
  for (const ColumnType& c : (*rows)->ColumnTypes()) {
    names.push_back(c.name);
    types.push_back(c.database_type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"i", "f", "d", "t", "n", "u", "raw"}));
  EXPECT_EQ(types,
            (std::vector<std::string>{"INT", "DOUBLE", "DECIMAL", "VARCHAR", "NULL", "UNSIGNED BIGINT", "VARBINARY"}));
  auto all = All(**rows);
  ASSERT_EQ(all.size(), 1u);
  // Text arrives as Bytes here, while the "postgres" driver gives std::string for its text type.
  // The unsigned value is the largest of 64 bits, too large for int64_t, and so needs the uint64_t
  // holder.
  const std::vector<Value> want{
      int64_t{42},      2.5, Bytes{"4.10"}, Bytes{"txt"}, std::monostate{}, uint64_t{18446744073709551615ULL},
      Bytes{"\x01\xff"}};
  EXPECT_EQ(all[0], want);
}

TEST_F(MariaDbTest, ParametersAreQuotedByTheLibrary) {
  const std::string hostile = "x' OR '1'='1";
  EXPECT_EQ(One(*db_, "SELECT ?", {Arg(hostile)}), Value(Bytes{hostile}));
  // Of the four question marks one is a placeholder; those in single quotes, in double quotes and
  // in the comment are left alone. The backslash comes back as a single one, so it was escaped on
  // the way.
  EXPECT_EQ(One(*db_, "SELECT CONCAT('?', ?, \"?\") -- ?\n", {Arg("a\\b")}), Value(Bytes{"?a\\b?"}));
  // The server has no separate boolean result, so the truth value arrives as the integer 1.
  EXPECT_EQ(One(*db_, "SELECT ? IS NULL", {Arg(Value{})}), Value(int64_t{1}));
  struct Bad {
    const char* sql;
    std::vector<Arg> args;
    const char* error;
  };
  // Placeholders and arguments must match in number both ways. A named argument is refused even
  // where the count fits.
  const Bad bad[] = {
      {"SELECT ?, ?", {Arg(int64_t{1})}, "mysql: the statement has 2 placeholders for 1 arguments"},
      {"SELECT 1", {Arg(int64_t{1})}, "mysql: the statement has 0 placeholders for 1 arguments"},
      {"SELECT ?", {Named("a", int64_t{1})}, "mysql: named parameters are not supported; use ?"},
  };
  for (const Bad& b : bad) {
    auto rows = db_->Query(Context::Background(), b.sql, b.args);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Message(), b.error);
  }
}

// A server must not read the agent's files, and one query is one statement.
TEST_F(MariaDbTest, LocalInfileAndMultipleStatementsAreRefused) {
  ASSERT_TRUE(db_->Query(Context::Background(), "CREATE TABLE IF NOT EXISTS loaded (l TEXT)").ok());
  auto infile = db_->Query(Context::Background(), "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded");
  ASSERT_FALSE(infile.ok());
  // The table is still empty, so no line of the file reached the server.
  EXPECT_EQ(One(*db_, "SELECT COUNT(*) FROM loaded"), Value(int64_t{0}));
  auto multi = db_->Query(Context::Background(), "SELECT 1; DROP TABLE loaded");
  ASSERT_FALSE(multi.ok());
  EXPECT_NE(multi.error().Message().find("mysql: Error 1064"), std::string::npos) << multi.error().Message();
  // Also shows that the table still exists: the syntax error stopped the whole text, including the
  // DROP after the semicolon.
  EXPECT_EQ(One(*db_, "SELECT COUNT(*) FROM loaded"), Value(int64_t{0}));
}

// The statement would sleep two minutes: the call returns well before, and
// the server drops the statement (KILL QUERY, sent over a connection of its
// own, may take a while on a busy machine: the check waits up to a minute
// for it, and fails if the statement is still there).
TEST_F(MariaDbTest, DeadlineStopsTheStatementAtTheServer) {
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  const auto start = Clock::now();
  auto rows = db_->Query(ctx, "SELECT SLEEP(120)");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 60s);
  Value running;
  for (int i = 0; i < 600; ++i) {
    // The text is compared whole, so this query does not find itself in the process list.
    running = One(*db_, "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(120)'");
    if (running == Value(int64_t{0})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, Value(int64_t{0}));
}

// Given by parts, a password with the characters that move the host or add
// options in the one-line form still reaches the server as the password.
TEST_F(MariaDbTest, PartsReachTheServerAsFields) {
  const std::string password = "p@ss/w;rd?tls=false)@tcp(10.0.0.1:1)/";
  // Creating the account also sends the password as a parameter, so it is quoted by the library
  // and not pasted into the statement.
  ASSERT_TRUE(
      db_->Query(Context::Background(), "CREATE USER IF NOT EXISTS 'odd'@'%' IDENTIFIED BY ?", {Arg(password)}).ok());
  ASSERT_TRUE(db_->Query(Context::Background(), "GRANT SELECT ON *.* TO 'odd'@'%'").ok());
  ConnParts parts = Parts();
  parts.user = "odd";
  parts.password = password;
  auto odd = OpenParts("mysql", parts);
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  // CURRENT_USER() names the account the server matched, so the login succeeded with the password
  // as given.
  EXPECT_EQ(One(**odd, "SELECT CURRENT_USER()"), Value(Bytes{"odd@%"}));
  // The same parts written into one string unescaped name another host.
  auto read = ParseMysqlDataSource("odd:" + password + "@tcp(127.0.0.1:" + std::to_string(server_->Port()) + ")/" +
                                   testservers::MariaDb::kDatabase);
  // Any of three outcomes will do: the string is refused, or it is read with another password or
  // another host. What must not happen is that all the fields come out as meant.
  EXPECT_TRUE(!read.ok() || read->password != password || read->host != "127.0.0.1");
  // Options are checked by name when the handle is opened, so an unknown one fails before any
  // connection is made.
  parts.params["multiStatements"] = "true";
  auto refused = OpenParts("mysql", parts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "mysql: unknown parameter \"multiStatements\"");
}

TEST_F(MariaDbTest, RowsAreReadAsTheCursorAdvances) {
  // The inner query gives no row, hence NULL, until seq is 50000; there it gives two rows, which
  // is an error where a single value is needed. So 49999 rows come first.
  ExpectRowsThenError(*db_,
                      "SELECT CAST(s.seq AS SIGNED), (SELECT 1 FROM seq_1_to_2 t WHERE s.seq = 50000) "
                      "FROM seq_1_to_50000 s",
                      49999, "mysql: Error 1242: Subquery returns more than 1 row");
  // The pattern has no wildcard at its end, so it matches statements that end with the table name;
  // the counting query also leaves out its own connection.
  ExpectEarlyEndsFreeTheConnection(*db_, "SELECT CAST(seq AS SIGNED) FROM seq_1_to_1000000000",
                                   "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
                                   "'%seq_1_to_1000000000' AND id <> CONNECTION_ID()");
}

TEST_F(MariaDbTest, ZzServerKilledMidQueryThenRestarted) {
  auto running = std::async(std::launch::async, [&] { return db_->Query(Context::Background(), "SELECT SLEEP(20)"); });
  std::this_thread::sleep_for(300ms);
  server_->Kill();
  auto failed = running.get();
  ASSERT_FALSE(failed.ok());
  // 2013 is the client's error for a connection lost during a query, which shows that the
  // statement was under way when the server died.
  EXPECT_NE(failed.error().Message().find("mysql: Error 2013"), std::string::npos) << failed.error().Message();
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(One(*db_, "SELECT 1"), Value(int64_t{1}));
}

}  // namespace
}  // namespace quarnel::sqldb
