// The query events against a client whose rows the test sets, MySQL 8.0
// shaped where MariaDB has no such rows (sample texts, the processlist).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqldb/sqldb.h"
#include "receiver/mysqlreceiver/fakes_test.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "tdata/tlog/logs.h"

namespace quarnel::mysqlreceiver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One record of a batch: its event name, its attributes as text and its
// trace id.
struct Event {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string trace_id;
  bool Has(const std::string& key) const { return attrs.contains(key); }
  std::string At(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? "<absent>" : it->second;
  }
};

std::vector<Event> Events(const tlog::Logs& logs) {
  std::vector<Event> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ScopeLogsSlice scopes = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < scopes.Len(); ++j) {
      tlog::LogRecordSlice recs = scopes.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        Event e{.name = std::string(recs.At(k).EventName()), .attrs = {}, .trace_id = recs.At(k).TraceID().String()};
        recs.At(k).Attributes().Range([&](std::string_view key, const tcommon::Value& v) {
          e.attrs[std::string(key)] = v.AsString();
          return true;
        });
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

std::vector<std::string> Digests(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.At("mysql.events_statements_summary_by_digest.digest"));
  return out;
}

Config LogsConfig(bool top, bool samples, bool plans) {
  Config c;
  c.addr.endpoint = "10.0.0.5:3306";
  c.logs_builder.events.db_server_top_query.enabled = top;
  c.logs_builder.events.db_server_query_sample.enabled = samples;
  c.logs_builder.events.db_server_query_plan.enabled = plans;
  return c;
}

struct LogsHarness {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  std::shared_ptr<PlanCache> plans = NewPlanCache(100, 1h);
  std::unique_ptr<MySQLScraper> scraper;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  LogsHarness(const Config& cfg, const char* version) {
    client->version = *ParseDBVersion(version);
    component::CreateSettings set;
    set.telemetry.logger = Logger(core);
    Result<std::unique_ptr<MySQLScraper>> s = MySQLScraper::New(
        cfg, std::make_shared<FakeFactory>(client), set, SystemHostname(), {.counter_capacity = 64, .plans = plans});
    EXPECT_TRUE(s.ok());
    scraper = std::move(*s);
    EXPECT_FALSE(scraper->Start(Context::Background(), nullptr));
  }
  // One top-query run `later` after the previous one.
  std::pair<std::vector<Event>, Error> Top(std::chrono::seconds later = 60s) {
    now += later;
    scraper::Scraped<tlog::Logs> r = scraper->ScrapeTopQuery(Context::Background(), now);
    return {Events(r.data), r.err};
  }
  std::pair<std::vector<Event>, Error> Samples() {
    scraper::Scraped<tlog::Logs> r = scraper->ScrapeQuerySamples(Context::Background());
    return {Events(r.data), r.err};
  }
};

TopQuery Row(const std::string& digest, int64_t sum_timer_wait, int64_t count = 1) {
  return TopQuery{.schema_name = "shop",
                  .digest = digest,
                  .digest_text = "SELECT * FROM `t_" + digest + "` WHERE `id` = ?",
                  .count_star = count,
                  .sum_timer_wait_ps = sum_timer_wait,
                  .query_sample_text = "SELECT * FROM t_" + digest + " WHERE id = 42",
                  .sum_rows_examined = 10 * count,
                  .sum_rows_sent = count};
}

// Nothing the first time a digest is seen; then the digests whose time
// grew, largest first, at most top_query_count, with the other counters'
// growth since the digest was last reported (0 the first time).
TEST(MysqlTopQueriesTest, DeltasLargestFirst) {
  Config cfg = LogsConfig(true, false, false);
  cfg.top_query_collection.top_query_count = 3;
  LogsHarness h(cfg, "5.5.5-10.11.6-MariaDB");
  h.client->top = {Row("a", 1000), Row("b", 1000), Row("c", 1000), Row("d", 1000), Row("e", 1000), Row("f", 5)};
  auto [first, err] = h.Top();
  EXPECT_FALSE(err);
  EXPECT_THAT(first, IsEmpty());
  EXPECT_FALSE(h.client->with_sample_text);

  // Growth 5e12, 1e12, 7e12, 2e12, 0, 0 picoseconds.
  h.client->top = {Row("a", 1000 + 5'000'000'000'000, 4),
                   Row("b", 1000 + 1'000'000'000'000, 2),
                   Row("c", 1000 + 7'000'000'000'000, 9),
                   Row("d", 1000 + 2'000'000'000'000, 3),
                   Row("e", 1000),
                   Row("f", 5)};
  auto [second, err2] = h.Top();
  EXPECT_FALSE(err2);
  EXPECT_THAT(Digests(second), ElementsAre("c", "a", "d"));
  ASSERT_EQ(second.size(), 3u);
  const Event& c = second[0];
  EXPECT_EQ(c.name, "db.server.top_query");
  EXPECT_EQ(c.At("mysql.events_statements_summary_by_digest.sum_timer_wait"), "7");
  EXPECT_EQ(c.At("mysql.events_statements_summary_by_digest.count_star"), "0");
  EXPECT_EQ(c.At("mysql.events_statements_summary_by_digest.examined_rows"), "0");
  EXPECT_EQ(c.At("db.system.name"), "mysql");
  EXPECT_EQ(c.At("db.namespace"), "shop");
  EXPECT_EQ(c.At("db.query.text"), "SELECT * FROM `t_c` WHERE `id` = ?");
  // No sample text on MariaDB: no plan, and nothing asked of the server.
  EXPECT_EQ(c.At("mysql.query_plan"), "");
  EXPECT_EQ(c.At("mysql.query_plan.hash"), "");
  EXPECT_THAT(h.client->explained, IsEmpty());

  // c grows again: its other counters now count from its last report.
  h.client->top[2] = Row("c", 1000 + 8'000'000'000'000, 12);
  auto [third, err3] = h.Top();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].At("mysql.events_statements_summary_by_digest.count_star"), "3");
  EXPECT_EQ(third[0].At("mysql.events_statements_summary_by_digest.examined_rows"), "30");
  EXPECT_EQ(third[0].At("mysql.events_statements_summary_by_digest.returned_rows"), "3");
  EXPECT_EQ(third[0].At("mysql.events_statements_summary_by_digest.sum_timer_wait"), "1");

  // Counters reset at the server: the new value counts whole.
  h.client->top = {Row("a", 2'000'000'000'000)};
  auto [reset, err4] = h.Top();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].At("mysql.events_statements_summary_by_digest.sum_timer_wait"), "2");
}

// The summary is read at most once per top_query_collection
// collection_interval; a failed read is tried again at the next tick and
// costs one partial error.
TEST(MysqlTopQueriesTest, IntervalAndFailures) {
  Config cfg = LogsConfig(true, false, false);
  cfg.top_query_collection.collection_interval = 60s;
  LogsHarness h(cfg, "8.0.36");
  h.client->top = {Row("a", 10)};
  auto count_fetches = [&] { return std::count(h.client->calls.begin(), h.client->calls.end(), "top"); };
  (void)h.Top(0s);
  EXPECT_EQ(count_fetches(), 1);  // the first run always reads
  auto [skipped, err] = h.Top(30s);
  EXPECT_FALSE(err);
  EXPECT_EQ(count_fetches(), 1);
  EXPECT_EQ(h.core->WithMessage("Skipping top queries scrape, not enough time has passed since last execution").size(),
            1u);
  h.client->fail["top"] = Error::New("lost connection");
  auto [failed, err2] = h.Top(30s);
  EXPECT_EQ(count_fetches(), 2);
  const auto* partial = As<scrapererror::PartialScrapeError>(err2);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Failed(), 1);
  EXPECT_EQ(h.core->WithMessage("Failed to fetch top queries").size(), 1u);
  // The failed run did not count as a collection: the next tick reads.
  h.client->fail.clear();
  (void)h.Top(1s);
  EXPECT_EQ(count_fetches(), 3);

  Config every = LogsConfig(true, false, false);
  every.top_query_collection.collection_interval = 0s;
  LogsHarness e(every, "8.0.36");
  for (int i = 0; i < 3; ++i) (void)e.Top(0s);
  EXPECT_EQ(std::count(e.client->calls.begin(), e.client->calls.end(), "top"), 3);

  // Without a client (start failed) nothing is read.
  component::CreateSettings set;
  auto s = MySQLScraper::New(cfg, std::make_shared<FakeFactory>(h.client), set);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->ScrapeTopQuery(Context::Background()).err.Message(), "failed to connect to MySQL client");
  EXPECT_EQ((*s)->ScrapeQuerySamples(Context::Background()).err.Message(), "failed to connect to MySQL client");
}

// MySQL 8.0 keeps a sample text: the plan is asked for once per cache
// lifetime (failures too), obfuscated, keyed by the digest; with the plan
// event on it travels alone and the top query keeps only its hash.
TEST(MysqlTopQueriesTest, PlansOnMySQL8) {
  LogsHarness h(LogsConfig(true, false, true), "8.0.36");
  h.client->plans["SELECT * FROM t_a WHERE id = 42"] =
      R"json({"query_block": {"select_id": 1, "table": {"table_name": "t_a",
        "attached_condition": "(`shop`.`t_a`.`id` = 42)", "message": "secret 42"}}})json";
  h.client->top = {Row("a", 10), Row("b", 10)};
  (void)h.Top();
  h.client->top = {Row("a", 20), Row("b", 30)};
  auto [events, err] = h.Top();
  EXPECT_FALSE(err);
  EXPECT_TRUE(h.client->with_sample_text);
  std::vector<Event> tops, plans;
  for (const Event& e : events) (e.name == "db.server.query_plan" ? plans : tops).push_back(e);
  ASSERT_EQ(tops.size(), 2u);
  ASSERT_EQ(plans.size(), 1u);
  // b grew more; it has no plan (EXPLAIN gave none).
  EXPECT_EQ(tops[0].At("mysql.events_statements_summary_by_digest.digest"), "b");
  EXPECT_EQ(tops[0].At("mysql.query_plan.hash"), "");
  EXPECT_EQ(tops[1].At("mysql.query_plan.hash"), "a");
  EXPECT_FALSE(tops[1].Has("mysql.query_plan"));
  EXPECT_EQ(plans[0].At("mysql.query_plan.hash"), "a");
  EXPECT_EQ(plans[0].At("mysql.query_plan.source"), "db.server.top_query");
  EXPECT_EQ(plans[0].At("db.namespace"), "shop");
  const std::string plan = plans[0].At("mysql.query_plan");
  EXPECT_THAT(plan, ::testing::HasSubstr(R"("table_name":"t_a")"));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("42")));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("secret")));
  // Both plans (one empty) are cached: the next run asks for nothing.
  const size_t asked = h.client->explained.size();
  EXPECT_EQ(asked, 2u);
  h.client->top = {Row("a", 40), Row("b", 50)};
  (void)h.Top();
  EXPECT_EQ(h.client->explained.size(), asked);
  EXPECT_EQ(h.plans->Get("shop-a").value_or("<none>"), plan);
  EXPECT_EQ(h.plans->Get("shop-b").value_or("<none>"), "");
}

QuerySample Sample(int64_t session, const std::string& digest, const std::string& sql) {
  return QuerySample{.session_id = session,
                     .thread_id = session + 100,
                     .user = "app",
                     .host = "10.1.2.3",
                     .port = 51000,
                     .db = "shop",
                     .command = "Query",
                     .state = "executing",
                     .digest_text = "SELECT * FROM `orders` WHERE `id` = ?",
                     .sql_text = sql,
                     .digest = digest,
                     .event_id = 7,
                     .session_status = "running",
                     .wait_type = "CPU",
                     .wait_time = 0.5,
                     .statement_timer_wait = 1.25};
}

// One event per running statement; samples without a digest text are
// dropped and counted; one plan event per plan per run.
TEST(MysqlQuerySamplesTest, EventsPlansAndTraceContext) {
  LogsHarness h(LogsConfig(false, true, true), "8.0.36");
  h.client->plans["SELECT * FROM orders WHERE id = 1"] = R"({"query_block": {"select_id": 1}})";
  QuerySample traced = Sample(1, "d1", "SELECT * FROM orders WHERE id = 1");
  traced.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  QuerySample same_plan = Sample(2, "d1", "SELECT * FROM orders WHERE id = 1");
  same_plan.traceparent = "00-00000000000000000000000000000000-b7ad6b7169203331-01";
  QuerySample no_text = Sample(3, "d3", "CALL p()");
  no_text.digest_text.clear();
  h.client->samples = {traced, same_plan, no_text};
  auto [events, err] = h.Samples();
  EXPECT_FALSE(err);
  EXPECT_TRUE(h.client->with_processlist);
  std::vector<Event> samples, plans;
  for (const Event& e : events) (e.name == "db.server.query_plan" ? plans : samples).push_back(e);
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(samples[0].name, "db.server.query_sample");
  EXPECT_EQ(samples[0].trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(samples[1].trace_id, "");  // an all-zero trace id is no trace context
  EXPECT_EQ(h.core->WithMessage("Invalid traceparent; omitting trace context").size(), 1u);
  EXPECT_EQ(samples[0].At("mysql.session.id"), "1");
  EXPECT_EQ(samples[0].At("mysql.threads.thread_id"), "101");
  EXPECT_EQ(samples[0].At("client.address"), "10.1.2.3");
  EXPECT_EQ(samples[0].At("network.peer.port"), "51000");
  EXPECT_EQ(samples[0].At("mysql.events_statements_current.timer_wait"), "1.25");
  EXPECT_EQ(samples[0].At("mysql.events_waits_current.timer_wait"), "0.5");
  EXPECT_EQ(samples[0].At("mysql.query_plan.hash"), "d1");
  EXPECT_FALSE(samples[0].Has("mysql.query_plan"));
  EXPECT_EQ(plans[0].At("mysql.query_plan.source"), "db.server.query_sample");
  auto dropped = h.core->WithMessage("dropped query samples due to missing digest_text");
  ASSERT_EQ(dropped.size(), 1u);
  ASSERT_NE(dropped[0].Find("count"), nullptr);
  EXPECT_EQ(dropped[0].Find("count")->AsInt(), 1);
  // The next run sends the plan again (from the cache).
  auto [again, err2] = h.Samples();
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const Event& e) { return e.name == "db.server.query_plan"; }),
            1);
  EXPECT_EQ(h.client->explained.size(), 1u);

  h.client->fail["samples"] = Error::New("no performance schema");
  auto [none, err3] = h.Samples();
  EXPECT_THAT(none, IsEmpty());
  ASSERT_NE(As<scrapererror::PartialScrapeError>(err3), nullptr);
  EXPECT_EQ(h.core->WithMessage("Failed to fetch query samples").size(), 1u);
}

// Before MySQL 8.0.3 (and on MariaDB) the plan id is the SHA-256 of the
// digest text; no processlist table is read.
TEST(MysqlQuerySamplesTest, PlanIdWithoutSampleText) {
  LogsHarness h(LogsConfig(false, true, false), "5.5.5-10.11.6-MariaDB");
  h.client->plans["SELECT * FROM orders WHERE id = 1"] = R"({"query_block": {"select_id": 1}})";
  h.client->samples = {Sample(1, "d1", "SELECT * FROM orders WHERE id = 1")};
  auto [events, err] = h.Samples();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(h.client->with_processlist);
  EXPECT_EQ(events[0].At("mysql.query_plan.hash"), DigestTextHash("SELECT * FROM `orders` WHERE `id` = ?"));
  EXPECT_EQ(DigestTextHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(events[0].At("mysql.query_plan"), R"({"query_block":{"select_id":1}})");
}

// A statement that cannot be obfuscated is reported without its text, and
// the log names it by length and a keyed hash, never by its text.
TEST(MysqlQuerySamplesTest, UnobfuscatableTextNeverLogged) {
  LogsHarness h(LogsConfig(false, true, false), "8.0.36");
  QuerySample s = Sample(1, "", "SELECT * FROM users WHERE password = 'hunter2");
  s.digest_text = s.sql_text;  // what the statement table gives when it has no digest
  h.client->samples = {s};
  auto [events, err] = h.Samples();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].At("db.query.text"), "");
  auto logged = h.core->WithMessage("Failed to obfuscate query");
  ASSERT_EQ(logged.size(), 1u);
  for (const ObserverCore::Logged& l : h.core->All()) {
    EXPECT_THAT(l.entry.message, ::testing::Not(::testing::HasSubstr("hunter2")));
    for (const Field& f : l.fields) EXPECT_THAT(ToJson(f.value), ::testing::Not(::testing::HasSubstr("hunter2")));
  }
  ASSERT_NE(logged[0].Find("query_length"), nullptr);
  EXPECT_EQ(logged[0].Find("query_length")->AsInt(), static_cast<int64_t>(s.sql_text.size()));
  ASSERT_NE(logged[0].Find("query_hash"), nullptr);
  EXPECT_EQ(logged[0].Find("query_hash")->AsString(), StatementTextHash(s.sql_text));
  EXPECT_NE(StatementTextHash(s.sql_text), StatementTextHash("SELECT 1"));
}

// Result rows by column name, any letter case; a client address carries
// its port when it has one.
class SampleRows : public sqldb::Rows {
 public:
  SampleRows(std::vector<std::string> names, std::vector<std::vector<sqldb::Value>> rows) : rows_(std::move(rows)) {
    for (std::string& n : names) cols_.push_back({.name = std::move(n), .database_type = "VARCHAR"});
  }
  const std::vector<sqldb::ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override { return at_++ < rows_.size(); }
  Error Scan(std::vector<sqldb::Value>& dest) override {
    dest = rows_[at_ - 1];
    return {};
  }

 private:
  std::vector<sqldb::ColumnType> cols_;
  std::vector<std::vector<sqldb::Value>> rows_;
  size_t at_ = 0;
};

TEST(MysqlQuerySamplesTest, RowsByColumnNameAndAddresses) {
  struct Case {
    const char* address;
    const char* host;
    uint64_t port;
  };
  const Case cases[] = {
      {"10.0.0.7:53412", "10.0.0.7", 53412},
      {"[fe80::1]:3307", "fe80::1", 3307},
      {"app-host", "app-host", 0},
      {"app-host:http", "app-host:http", 0},
      {"", "", 0},
      {"fe80::1", "fe80::1", 0},
  };
  for (const Case& c : cases) {
    SampleRows rows({"SESSION_ID", "Client_Address", "client_port", "wait_time_seconds", "traceparent"},
                    {{int64_t{5}, sqldb::Bytes{c.address}, int64_t{0}, sqldb::Bytes{"1.500000"}, sqldb::Bytes{""}}});
    Result<std::vector<QuerySample>> got = ReadQuerySamples(rows);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].session_id, 5);
    EXPECT_EQ((*got)[0].host, c.host) << c.address;
    EXPECT_EQ((*got)[0].port, c.port) << c.address;
    EXPECT_EQ((*got)[0].wait_time, 1.5);
  }
  SampleRows unknown({"session_id", "extra \"col\""}, {{int64_t{1}, int64_t{2}}});
  Result<std::vector<QuerySample>> bad = ReadQuerySamples(unknown);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(unknown column name "extra \"col\"" for query samples)");
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
