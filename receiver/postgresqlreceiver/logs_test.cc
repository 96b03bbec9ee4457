/*
 * Runs the scraper against a real PostgreSQL server that the whole suite shares, so tables and
 * statistics left by one test are seen by the next. Exec produces statements over connections of
 * its own, Make builds a new scraper for each test that needs one, and Records flattens an emitted
 * batch so that events can be searched by name and attribute. Collection times are passed in
 * rather than waited for. When the server pair is not available the tests are skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/sqldb/sqldb.h"
#include "receiver/postgresqlreceiver/scraper.h"
#include "tdata/tlog/logs.h"
#include "tests/testservers/postgres_pair.h"
#include "tests/testservers/start.h"

namespace quarnel::postgresqlreceiver {
namespace {

using std::chrono::seconds;

// The records of a batch, each as its event name and attributes.
struct Rec {
  std::string event;
  std::map<std::string, tcommon::Value> attrs;
  // Kept beside the attributes because the trace and span ids are read from the record itself.
  tlog::LogRecord rec;
};

// Walks resources, scopes and records in batch order, which lets a test check the ranking of the
// top queries by position.
std::vector<Rec> Records(const tlog::Logs& logs) {
  std::vector<Rec> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ScopeLogsSlice scopes = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < scopes.Len(); ++j) {
      for (int k = 0; k < scopes.At(j).LogRecords().Len(); ++k) {
        tlog::LogRecord r = scopes.At(j).LogRecords().At(k);
        Rec rec{.event = std::string(r.EventName()), .attrs = {}, .rec = r};
        for (auto [key, v] : r.Attributes().All()) rec.attrs.emplace(std::string(key), v);
        out.push_back(std::move(rec));
      }
    }
  }
  return out;
}

// The top query records whose statement text holds marker, in order.
std::vector<Rec> TopOf(const std::vector<Rec>& recs, const std::string& marker) {
  std::vector<Rec> out;
  for (const Rec& r : recs) {
    // The event name is tested first because at() throws for a record without the statement text.
    // An empty marker is found in any text, so TopOf(recs, "") gives all the top query records.
    if (r.event == "db.server.top_query" &&
        std::string(r.attrs.at("db.query.text").Str()).find(marker) != std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

class PostgresqlLogsTest : public ::testing::Test {
 protected:
  // The suite owns the pair through a raw pointer: release() hands it over here and
  // TearDownTestSuite deletes it. A null pointer makes SetUp skip the tests.
  static void SetUpTestSuite() { pair_ = testservers::StartOrFail<testservers::PostgresPair>().release(); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (pair_ == nullptr) GTEST_SKIP() << testservers::PostgresPair::SkipReason();
  }
  static Config ServerConfig() {
    Config c;
    c.username = testservers::PostgresPair::kUser;
    c.addr.endpoint = "127.0.0.1:" + std::to_string(pair_->PrimaryPort());
    c.tls.insecure = true;
    return c;
  }
  // extra is appended to the connection string as it is, so it has to begin with a space. A failed
  // ASSERT leaves only this function; the calling test goes on with the failure recorded.
  static void Exec(const std::string& sql, const std::string& extra = "") {
    auto h = sqldb::Open("postgres", pair_->ConnString() + extra);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    auto rows = (*h)->Query(Context::Background(), sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    // Reads the result to its end, so the statement has finished before the connection is closed.
    while ((*rows)->Next()) {
    }
    (void)(*rows)->Close();
    (void)(*h)->Close();
  }
  // Gives null after a recorded failure, so a test must check the pointer before using it.
  static std::unique_ptr<PostgreSQLScraper> Make(const Config& c) {
    component::CreateSettings set;
    Result<std::unique_ptr<PostgreSQLScraper>> s = PostgreSQLScraper::New(c, NewClientFactory(c), set);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }
  static testservers::PostgresPair* pair_;
};
testservers::PostgresPair* PostgresqlLogsTest::pair_ = nullptr;

TEST_F(PostgresqlLogsTest, TopQueriesCumulativeThenIncreasesWithPlans) {
  Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  Exec("CREATE TABLE IF NOT EXISTS topq (id int, v text)");
  // Clears what earlier tests left, so the call counts expected below are exact.
  Exec("SELECT pg_stat_statements_reset()");
  // The server keeps one entry for statements that differ only in their literals: these four runs
  // are one entry with 4 calls, and the later runs with 'other' add to the same entry.
  for (int i = 0; i < 4; ++i) Exec("SELECT count(*) FROM topq WHERE v = 'secret-literal'");
  // Slow enough to lead the ranking, and so to receive the only plan that the budget below allows.
  Exec("SELECT pg_sleep(0.2)");
  Config c = ServerConfig();
  c.logs_builder.events.db_server_top_query.enabled = true;
  c.logs_builder.events.db_server_query_plan.enabled = true;
  c.top_query_collection.max_explain_each_interval = 1;
  std::unique_ptr<PostgreSQLScraper> s = Make(c);
  ASSERT_NE(s, nullptr);
  // Later collections are placed relative to this time, so no test time is spent on the interval.
  const auto t0 = std::chrono::system_clock::now();

  // First collection: the cumulative counters, the slowest statement first.
  const tlog::Logs l1 = s->ScrapeTopQuery(Context::Background(), t0).data;
  std::vector<Rec> first = Records(l1);
  std::vector<Rec> sleep = TopOf(first, "pg_sleep"), count = TopOf(first, "FROM topq");
  ASSERT_EQ(sleep.size(), 1u);
  ASSERT_EQ(count.size(), 1u);
  // The first top query record must be the sleep, which shows the order by execution time.
  EXPECT_EQ(TopOf(first, "")[0].attrs.at("db.query.text").Str(), sleep[0].attrs.at("db.query.text").Str());
  EXPECT_EQ(sleep[0].attrs.at("postgresql.calls").Int(), 1);
  // The value is in seconds; the sleep alone accounts for 0.2.
  EXPECT_GE(sleep[0].attrs.at("postgresql.total_exec_time").Double(), 0.2);
  EXPECT_EQ(count[0].attrs.at("postgresql.calls").Int(), 4);
  EXPECT_EQ(count[0].attrs.at("db.namespace").Str(), "postgres");
  EXPECT_EQ(std::string(count[0].attrs.at("db.query.text").Str()).find("secret-literal"), std::string::npos);
  // With db.server.query_plan the plans travel alone; one explanation per
  // collection (the budget), the slowest statement's.
  size_t plans = 0;
  for (const Rec& r : first) {
    if (r.event == "db.server.top_query") {
      EXPECT_EQ(r.attrs.count("postgresql.query_plan"), 0u);
    }
    if (r.event != "db.server.query_plan") continue;
    ++plans;
    EXPECT_EQ(r.attrs.at("postgresql.queryid").Str(), sleep[0].attrs.at("postgresql.queryid").Str());
    // "Result" is the plan node of a SELECT that reads no table, as pg_sleep does here.
    EXPECT_NE(std::string(r.attrs.at("postgresql.query_plan").Str()).find("Result"), std::string::npos);
  }
  EXPECT_EQ(plans, 1u);

  // Before the interval: nothing.
  EXPECT_EQ(s->ScrapeTopQuery(Context::Background(), t0 + seconds(30)).data.LogRecordCount(), 0);

  // Second collection: the increases; the idle statement is not reported.
  for (int i = 0; i < 3; ++i) Exec("SELECT count(*) FROM topq WHERE v = 'other'");
  // 59.2 s rounds up to the interval: due.
  const tlog::Logs l2 = s->ScrapeTopQuery(Context::Background(), t0 + std::chrono::milliseconds(59200)).data;
  std::vector<Rec> second = Records(l2);
  // The sleep did not run again, so its counters did not grow.
  EXPECT_TRUE(TopOf(second, "pg_sleep").empty());
  count = TopOf(second, "FROM topq");
  ASSERT_EQ(count.size(), 1u);
  // The server now counts 7 calls and the cache held 4, which leaves 3.
  EXPECT_EQ(count[0].attrs.at("postgresql.calls").Int(), 3);

  // A statistics reset: the counters fall below the cached values and
  // report nothing, never a negative increase.
  Exec("SELECT pg_stat_statements_reset()");
  // One call since the reset, against 7 in the cache.
  Exec("SELECT count(*) FROM topq WHERE v = 'again'");
  // The last collection was at 59.2 s; the 59.8 s since then round up to 60, so this one is due.
  const tlog::Logs l3 = s->ScrapeTopQuery(Context::Background(), t0 + seconds(119)).data;
  std::vector<Rec> third = Records(l3);
  EXPECT_TRUE(TopOf(third, "FROM topq").empty());
  for (const Rec& r : TopOf(third, "")) {
    for (const char* k : {"postgresql.calls", "postgresql.rows", "postgresql.shared_blks_hit"}) {
      EXPECT_GE(r.attrs.at(k).Int(), 0) << k;
    }
    EXPECT_GT(r.attrs.at("postgresql.total_exec_time").Double(), 0);
  }
}

TEST_F(PostgresqlLogsTest, SamplesOfOtherSessionsWithTheirTraceContext) {
  // At 55 characters it fits the 63 bytes that PostgreSQL keeps of an application name, so it
  // arrives uncut.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  // The session stays active for a second while the main thread samples it. The jthread joins when
  // it is destroyed, also when an ASSERT leaves the test early, and parent is declared first so
  // that it outlives the thread.
  std::jthread busy([&] { Exec("SELECT pg_sleep(1), 'sample-secret'", " application_name=" + parent); });
  Config c = ServerConfig();
  c.logs_builder.events.db_server_query_sample.enabled = true;
  std::unique_ptr<PostgreSQLScraper> s = Make(c);
  ASSERT_NE(s, nullptr);
  std::vector<Rec> recs;
  // Declared outside the loop, like recs, so that the batch and the records mine points at are
  // still there for the checks after it.
  tlog::Logs kept;
  const Rec* mine = nullptr;
  // The busy session may not have started yet, so sampling is repeated. Forty attempts with 50 ms
  // of sleep each last at least 2 s, longer than the statement runs.
  for (int attempt = 0; attempt < 40 && mine == nullptr; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scraper::Scraped<tlog::Logs> out = s->ScrapeQuerySamples(Context::Background(), 100);
    ASSERT_FALSE(out.err);
    kept = out.data;
    recs = Records(kept);
    for (const Rec& r : recs) {
      // mine points into recs; the loop ends once it is set, before recs could be filled again.
      if (std::string(r.attrs.at("db.query.text").Str()).find("pg_sleep") != std::string::npos) mine = &r;
    }
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->event, "db.server.query_sample");
  // Both the number and the text literal have become question marks.
  EXPECT_EQ(mine->attrs.at("db.query.text").Str(), "SELECT pg_sleep(?), ?");
  EXPECT_EQ(mine->attrs.at("postgresql.application_name").Str(), parent);
  EXPECT_EQ(mine->attrs.at("postgresql.state").Str(), "active");
  EXPECT_EQ(mine->attrs.at("db.system.name").Str(), "postgresql");
  EXPECT_GT(mine->attrs.at("postgresql.pid").Int(), 0);
  // Trace and span id are the second and third part of parent, which shows that the application
  // name was taken as the trace context.
  EXPECT_EQ(mine->rec.TraceID().String(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(mine->rec.SpanID().String(), "b7ad6b7169203331");
  EXPECT_GT(s->NewestQueryTimestamp(), 1.7e9);
  // The agent's own session, running the sample statement, is not reported.
  for (const Rec& r : recs) {
    EXPECT_EQ(std::string(r.attrs.at("db.query.text").Str()).find("pg_stat_activity sa"), std::string::npos);
  }
}

// The row reader of the logs scrapes leaves a NULL column out of its row and
// names it, so the scrapes can warn and go on with the rows.
TEST_F(PostgresqlLogsTest, NullColumnsAreLeftOutAndNamed) {
  Config c = ServerConfig();
  std::shared_ptr<ClientFactory> factory = NewClientFactory(c);
  Result<std::shared_ptr<Client>> client = factory->GetClient(Context::Background(), "postgres");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Error nulls;
  using TextRow = std::map<std::string, std::string>;
  Result<std::vector<TextRow>> rows = (*client)->QueryTextRows(
      Context::Background(), "SELECT NULL::text AS gone, 'x' AS kept, NULL::int AS also", &nulls);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The two NULL columns are absent from the map, not present with empty text.
  EXPECT_EQ((*rows)[0], (TextRow{{"kept", "x"}}));
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls.Message().find("column \"gone\": NULL value"), std::string::npos) << nulls.Message();
  EXPECT_NE(nulls.Message().find("column \"also\": NULL value"), std::string::npos) << nulls.Message();
  Error none;
  ASSERT_TRUE((*client)->QueryTextRows(Context::Background(), "SELECT 'x' AS kept", &none).ok());
  // Without a NULL the error stays unset, so the scrapes log no warning.
  EXPECT_FALSE(none);
  (void)(*client)->Close();
}

// A server that stops answering (the postmaster and every backend stopped)
// cannot hold either logs scrape past the scrape's deadline, whether the
// scrape's connection is new or kept from the scrape before; once it
// answers again the next scrapes work.
TEST_F(PostgresqlLogsTest, PausedServerCannotHoldTheLogsScrapes) {
  Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  Config c = ServerConfig();
  c.logs_builder.events.db_server_query_sample.enabled = true;
  c.logs_builder.events.db_server_top_query.enabled = true;
  std::unique_ptr<PostgreSQLScraper> s = Make(c);
  ASSERT_NE(s, nullptr);
  auto t = std::chrono::system_clock::now();
  // These two scrapes run while the server still answers, so that the paused ones below can meet a
  // connection kept from before.
  ASSERT_FALSE(s->ScrapeQuerySamples(Context::Background(), 10).err);
  (void)s->ScrapeTopQuery(Context::Background(), t);
  // Resumes the server when the test is left early, since a paused server would block the tests
  // after it.
  struct Resume {
    ~Resume() { pair_->ResumePrimary(); }
  } resume;
  pair_->PausePrimary();
  for (const bool samples : {true, false}) {
    SCOPED_TRACE(samples ? "query samples" : "top queries");
    t += seconds(61);  // the top queries are due
    // Each scrape gets a deadline of its own; the second would otherwise start with one already
    // spent.
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    // Both report a failed statement only in the log.
    if (samples) {
      (void)s->ScrapeQuerySamples(ctx, 10);
    } else {
      (void)s->ScrapeTopQuery(ctx, t);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Much wider than the 1 s deadline, to leave room for cleanup and a slow machine while still
    // catching a scrape that hangs.
    EXPECT_LT(took, std::chrono::seconds(15)) << "a stopped server held the scrape";
  }
  pair_->ResumePrimary();
  t += seconds(61);
  bool worked = false;
  for (int attempt = 0; attempt < 40 && !worked; ++attempt) {
    // err tells only whether a client could be had, as a failed statement is just logged. The
    // server may need a moment after the resume, hence the repeated attempts.
    worked = !s->ScrapeQuerySamples(Context::Background(), 10).err;
    if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(worked) << "the samples after the server answers again";
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
