// The receiver against real MariaDB servers on loopback: a source with the
// performance schema and a binary log, and a replica of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <mutex>

#include "consumer/consumer.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/mysqlreceiver/factory.h"
#include "receiver/mysqlreceiver/queries.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/mariadb.h"

namespace quarnel::mysqlreceiver {
namespace {

using namespace std::chrono_literals;
using testservers::MariaDb;

std::unique_ptr<MariaDb> StartOrExit(const MariaDb::Options& opts) {
  std::unique_ptr<MariaDb> s = MariaDb::Start(opts);
  if (s == nullptr && MariaDb::Installed()) {
    ADD_FAILURE() << "MariaDB is installed but did not start (its log is above)";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return s;
}

Error Exec(const MariaDb& db, const std::string& sql) {
  auto h = sqldb::Open("mysql", db.DataSource());
  if (!h.ok()) return h.error();
  auto rows = (*h)->Query(Context::Background(), sql);
  if (!rows.ok()) return rows.error();
  while ((*rows)->Next()) {
  }
  return (*rows)->Err();
}

// The first column of the first row, as an integer.
Result<int64_t> ScalarInt(const MariaDb& db, const std::string& sql) {
  auto h = sqldb::Open("mysql", db.DataSource());
  if (!h.ok()) return h.error();
  auto rows = (*h)->Query(Context::Background(), sql);
  if (!rows.ok()) return rows.error();
  if (!(*rows)->Next()) return Error::New("no row");
  std::vector<sqldb::Value> v;
  if (Error err = (*rows)->Scan(v)) return err;
  if (v.empty()) return Error::New("no column");
  if (const auto* i = std::get_if<int64_t>(&v[0])) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v[0])) return static_cast<int64_t>(*u);
  if (const auto* s = std::get_if<std::string>(&v[0])) return std::stoll(*s);
  return Error::New("not an integer");
}

// Points of one batch by "name{k=v,...}".
std::map<std::string, double> Points(const tmetric::Metrics& md,
                                     std::map<std::string, std::string>* resource = nullptr) {
  std::map<std::string, double> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    if (resource != nullptr) {
      rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
        (*resource)[std::string(k)] = v.AsString();
        return true;
      });
    }
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      tmetric::Metric m = ms.At(j);
      tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                             : m.Gauge().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint dp = dps.At(k);
        std::map<std::string, std::string> attrs;
        dp.Attributes().Range([&](std::string_view ak, const tcommon::Value& v) {
          attrs[std::string(ak)] = v.AsString();
          return true;
        });
        std::string key(m.Name());
        if (!attrs.empty()) {
          key += "{";
          for (const auto& [ak, av] : attrs) key += (key.back() == '{' ? "" : ",") + ak + "=" + av;
          key += "}";
        }
        out[key] = dp.ValueType() == tmetric::NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                             : static_cast<double>(dp.IntValue());
      }
    }
  }
  return out;
}

Config ConfigFor(const MariaDb& db) {
  Config c;
  c.addr.endpoint = "127.0.0.1:" + std::to_string(db.Port());
  c.username = MariaDb::kUser;
  c.password = configopaque::String(MariaDb::kPassword);
  c.tls.insecure = true;
  return c;
}

void EnableAll(Config& c) {
  metadata::MetricsConfig& m = c.metrics_builder.metrics;
  for (metadatagen::MetricConfig* x : std::initializer_list<metadatagen::MetricConfig*>{
           &m.mysql_server_healthy, &m.mysql_innodb_history_list_length, &m.mysql_innodb_transaction_active_count,
           &m.mysql_innodb_transaction_active_duration_max, &m.mysql_innodb_redo_log_lsn_current,
           &m.mysql_query_execution_time, &m.mysql_session_active_count, &m.mysql_replica_sql_delay,
           &m.mysql_replica_time_behind_source, &m.mysql_replica_temp_table_open, &m.mysql_uptime,
           &m.mysql_connection_count, &m.mysql_innodb_row_lock_wait_duration_avg}) {
    x->enabled = true;
  }
  for (metadatagen::AttributeMetricConfig* x : std::initializer_list<metadatagen::AttributeMetricConfig*>{
           &m.mysql_table_rows, &m.mysql_table_size, &m.mysql_table_average_row_length, &m.mysql_statement_event_count,
           &m.mysql_statement_event_wait_time, &m.mysql_table_lock_wait_read_count, &m.mysql_table_lock_wait_write_time,
           &m.mysql_replica_thread_running, &m.mysql_commands}) {
    x->enabled = true;
  }
}

std::unique_ptr<MySQLScraper> Started(const Config& cfg, std::shared_ptr<ObserverCore> core = nullptr) {
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("mysql"));
  if (core != nullptr) set.telemetry.logger = Logger(core);
  Result<std::unique_ptr<MySQLScraper>> s = MySQLScraper::New(cfg, nullptr, set);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return nullptr;
  EXPECT_FALSE((*s)->Start(Context::Background(), nullptr));
  return std::move(*s);
}

// The records of a logs batch: event name and attributes as text.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> LogEvents(const tlog::Logs& logs) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ScopeLogsSlice scopes = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < scopes.Len(); ++j) {
      tlog::LogRecordSlice recs = scopes.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        std::map<std::string, std::string> attrs;
        recs.At(k).Attributes().Range([&](std::string_view key, const tcommon::Value& v) {
          attrs[std::string(key)] = v.AsString();
          return true;
        });
        out.emplace_back(std::string(recs.At(k).EventName()), std::move(attrs));
      }
    }
  }
  return out;
}

std::unique_ptr<MySQLScraper> StartedLogs(const Config& cfg, std::shared_ptr<PlanCache> plans) {
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("mysql"));
  Result<std::unique_ptr<MySQLScraper>> s = MySQLScraper::New(cfg, nullptr, set, SystemHostname(),
                                                              {.counter_capacity = 8000, .plans = std::move(plans)});
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return nullptr;
  EXPECT_FALSE((*s)->Start(Context::Background(), nullptr));
  return std::move(*s);
}

class MysqlServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = StartOrExit({.performance_schema = true, .log_bin = true, .server_id = 1}).release();
    if (source_ == nullptr) return;
    replica_ = StartOrExit({.performance_schema = true, .log_bin = false, .server_id = 2}).release();
    ASSERT_FALSE(Exec(*source_, "CREATE TABLE IF NOT EXISTS quarnel.orders (id INT PRIMARY KEY, note VARCHAR(20))"));
    ASSERT_FALSE(Exec(*source_, "INSERT INTO quarnel.orders VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
    ASSERT_FALSE(Exec(*replica_, "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" +
                                     std::to_string(source_->Port()) + ", MASTER_USER='" + MariaDb::kUser +
                                     "', MASTER_PASSWORD='" + MariaDb::kPassword + "', MASTER_USE_GTID=no"));
    ASSERT_FALSE(Exec(*replica_, "START SLAVE"));
  }
  static void TearDownTestSuite() {
    delete replica_;
    delete source_;
    replica_ = nullptr;
    source_ = nullptr;
  }
  void SetUp() override {
    if (source_ == nullptr) GTEST_SKIP() << MariaDb::SkipReason();
  }
  static MariaDb* source_;
  static MariaDb* replica_;
};
MariaDb* MysqlServerTest::source_ = nullptr;
MariaDb* MysqlServerTest::replica_ = nullptr;

TEST_F(MysqlServerTest, ScrapeOfTheSource) {
  Config cfg = ConfigFor(*source_);
  EnableAll(cfg);
  cfg.metrics_builder.resource_attributes.db_system_name.enabled = true;
  cfg.metrics_builder.resource_attributes.db_system_version.enabled = true;
  auto core = std::make_shared<ObserverCore>();
  auto s = Started(cfg, core);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DetectedVersion().product, DbProduct::kMariaDB);
  ASSERT_EQ(core->WithMessage("detected database version").size(), 1u);
  // Statements and table reads for the digest and I/O summaries.
  ASSERT_FALSE(Exec(*source_, "SELECT note FROM quarnel.orders WHERE id = 2"));
  ASSERT_FALSE(Exec(*source_, "UPDATE quarnel.orders SET note = 'z' WHERE id = 3"));
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  EXPECT_FALSE(r.err) << r.err.Message();
  std::map<std::string, std::string> res;
  auto p = Points(r.data, &res);
  EXPECT_EQ(res["db.system.name"], "mariadb");
  EXPECT_THAT(res["db.system.version"], ::testing::StartsWith("10."));
  EXPECT_EQ(res["server.port"], std::to_string(source_->Port()));
  EXPECT_EQ(p["mysql.server.healthy"], 1);
  EXPECT_GT(p["mysql.uptime"], 0);
  // In bytes, as the unit says (MariaDB's InnoDB counter of that name holds pages).
  Result<int64_t> pool = ScalarInt(*source_, "SELECT @@GLOBAL.innodb_buffer_pool_size");
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_EQ(p["mysql.buffer_pool.limit"], static_cast<double>(*pool));
  EXPECT_GT(p["mysql.threads{kind=connected}"], 0);
  EXPECT_TRUE(p.contains("mysql.buffer_pool.data_pages{status=clean}"));
  EXPECT_TRUE(p.contains("mysql.innodb.history_list.length"));
  EXPECT_EQ(p["mysql.table.rows{schema=quarnel,table=orders}"], 3);
  EXPECT_GT(p["mysql.table.size{kind=data,schema=quarnel,table=orders}"], 0);
  EXPECT_GT(p["mysql.table.io.wait.count{operation=fetch,schema=quarnel,table=orders}"], 0);
  EXPECT_GT(p["mysql.index.io.wait.count{index=PRIMARY,operation=fetch,schema=quarnel,table=orders}"], 0);
  EXPECT_GT(p["mysql.query.execution.time"], 0);
  bool digest = false;
  for (const auto& [k, v] : p)
    digest |= k.find("mysql.statement_event.wait.time{") == 0 && k.find("schema=quarnel") != std::string::npos;
  EXPECT_TRUE(digest);
  // Not a replica: no rows, nothing logged.
  EXPECT_TRUE(core->WithMessage("Failed to fetch replica status stats").empty());
  EXPECT_FALSE(p.contains("mysql.replica.sql_delay"));
  // MariaDB has no redo-log source: nothing, no error.
  EXPECT_FALSE(p.contains("mysql.innodb.redo_log.lsn.current"));
  // The receiver's own marked statements are not active sessions.
  EXPECT_EQ(p["mysql.session.active.count"], 0);
  EXPECT_FALSE(s->Shutdown());
}

TEST_F(MysqlServerTest, ReplicaStatusColumnsAreAllKnown) {
  Config cfg = ConfigFor(*replica_);
  EnableAll(cfg);
  auto core = std::make_shared<ObserverCore>();
  auto s = Started(cfg, core);
  ASSERT_NE(s, nullptr);
  std::map<std::string, double> p;
  for (int i = 0; i < 300; ++i) {
    p = Points(s->Scrape(Context::Background()).data);
    if (p["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=io}"] == 1 &&
        p.contains("mysql.replica.time_behind_source")) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& l : core->WithMessage("Failed to fetch replica status stats")) {
    ADD_FAILURE() << "replica status read failed: " << l.fields.size();
  }
  EXPECT_EQ(p["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=io}"], 1);
  EXPECT_EQ(p["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=sql}"], 1);
  EXPECT_EQ(p["mysql.replica.sql_delay"], 0);
  EXPECT_TRUE(p.contains("mysql.replica.time_behind_source"));
  EXPECT_TRUE(p.contains("mysql.replica.temp_table.open"));
  // Replication stopped: the lag is NULL, so no lag point; the threads 0.
  ASSERT_FALSE(Exec(*replica_, "STOP SLAVE"));
  p = Points(s->Scrape(Context::Background()).data);
  EXPECT_FALSE(p.contains("mysql.replica.time_behind_source"));
  EXPECT_EQ(p["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=io}"], 0);
  EXPECT_EQ(p["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=sql}"], 0);
  EXPECT_TRUE(p.contains("mysql.replica.sql_delay"));
  ASSERT_FALSE(Exec(*replica_, "START SLAVE"));
  EXPECT_FALSE(s->Shutdown());
}

// A server that stops answering: the scrape ends when its context does,
// with the health 0 and the steps' failures counted, instead of hanging.
TEST_F(MysqlServerTest, PausedServerCannotHoldTheScrape) {
  Config cfg = ConfigFor(*replica_);
  cfg.metrics_builder.metrics.mysql_server_healthy.enabled = true;
  auto s = Started(cfg);
  ASSERT_NE(s, nullptr);
  replica_->Pause();
  auto [ctx, cancel] = Context::Background().WithTimeout(2s);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(ctx);
  cancel();
  replica_->Resume();
  auto p = Points(r.data);
  EXPECT_EQ(p["mysql.server.healthy"], 0);
  ASSERT_TRUE(r.err);
  const auto* partial = As<scrapererror::PartialScrapeError>(r.err);
  ASSERT_NE(partial, nullptr);
  EXPECT_GE(partial->Failed(), 66);
  // Answering again: the next scrape is whole.
  r = s->Scrape(Context::Background());
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Points(r.data)["mysql.server.healthy"], 1);
  EXPECT_FALSE(s->Shutdown());
}

// The query events' statements run under the scrape's context too: a server
// that stops answering holds neither log scraper past its deadline.
TEST_F(MysqlServerTest, PausedServerCannotHoldTheQueryEvents) {
  Config cfg = ConfigFor(*replica_);
  cfg.logs_builder.events.db_server_top_query.enabled = true;
  cfg.logs_builder.events.db_server_query_sample.enabled = true;
  auto s = StartedLogs(cfg, NewPlanCache(10, 1h));
  ASSERT_NE(s, nullptr);
  replica_->Pause();
  // Should the deadline not reach the statements, the server answers again
  // after 15 s and the time below shows it. Past the deadline the driver
  // asks the server to stop the statement (up to 2 s) and then drops the
  // connection.
  std::jthread resume([](std::stop_token st) {
    for (int i = 0; i < 150 && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    replica_->Resume();
  });
  for (const bool top : {true, false}) {
    SCOPED_TRACE(top ? "top queries" : "query samples");
    const auto began = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::Background().WithTimeout(1s);
    scraper::Scraped<tlog::Logs> r = top ? s->ScrapeTopQuery(ctx) : s->ScrapeQuerySamples(ctx);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_NE(As<scrapererror::PartialScrapeError>(r.err), nullptr);
  }
  resume.request_stop();
  resume.join();
  EXPECT_FALSE(s->Shutdown());
}

// EXPLAIN runs on connections of its own whose reads time out: a server
// that stops answering in the middle gives no plan after the read timeout,
// even to a caller without a deadline.
TEST_F(MysqlServerTest, ExplainReadsTimeOut) {
  Config cfg = ConfigFor(*replica_);
  Result<MySQLConfig> base = BuildMySQLConfig(cfg, component::ID(component::MustNewType("mysql")));
  ASSERT_TRUE(base.ok());
  Result<std::shared_ptr<Client>> c = NewClientFactory(*base, cfg.statement_events)->Connect(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const Logger logger = Logger::Nop();
  const std::string stmt = "SELECT * FROM mysql.user WHERE User = 'x'";
  EXPECT_THAT((*c)->ExplainQuery(Context::Background(), stmt, stmt, "", "d1", logger),
              ::testing::HasSubstr("query_block"));
  replica_->Pause();
  std::jthread resume([](std::stop_token st) {
    for (int i = 0; i < 300 && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    replica_->Resume();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ((*c)->ExplainQuery(Context::Background(), stmt, stmt, "", "d1", logger), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, kExplainReadTimeout + 8s);
  resume.request_stop();
  resume.join();
  EXPECT_FALSE((*c)->Close());
}

// The server killed while a scrape waits on it, then started again on its
// port: the scrape under way and those while it is down report the health
// 0 and every step's failure; once it is back the scrapes are whole again
// over the same receiver.
TEST_F(MysqlServerTest, KilledAndRestarted) {
  Config cfg = ConfigFor(*replica_);
  cfg.metrics_builder.metrics.mysql_server_healthy.enabled = true;
  auto s = Started(cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> before = s->Scrape(Context::Background());
  EXPECT_FALSE(before.err) << before.err.Message();
  EXPECT_EQ(Points(before.data)["mysql.server.healthy"], 1);
  // Stopped first, so that the scrape is surely waiting on the server when
  // the kill comes.
  replica_->Pause();
  auto under_way = std::async(std::launch::async, [&] { return s->Scrape(Context::Background()); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(under_way.wait_for(0s), std::future_status::timeout) << "the scrape did not wait on the stopped server";
  replica_->Kill();
  std::vector<scraper::Scraped<tmetric::Metrics>> down;
  down.push_back(under_way.get());
  down.push_back(s->Scrape(Context::Background()));
  const bool restarted = replica_->Restart();
  for (size_t i = 0; i < down.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "scrape under way at the kill" : "scrape while down");
    EXPECT_EQ(Points(down[i].data)["mysql.server.healthy"], 0);
    const auto* partial = As<scrapererror::PartialScrapeError>(down[i].err);
    ASSERT_NE(partial, nullptr) << down[i].err.Message();
    EXPECT_GE(partial->Failed(), 66);  // the global status alone counts 66
  }
  ASSERT_TRUE(restarted);
  scraper::Scraped<tmetric::Metrics> up = s->Scrape(Context::Background());
  EXPECT_FALSE(up.err) << up.err.Message();
  auto p = Points(up.data);
  EXPECT_EQ(p["mysql.server.healthy"], 1);
  EXPECT_TRUE(p.contains("mysql.uptime"));
  EXPECT_FALSE(s->Shutdown());
}

// EXPLAIN of other sessions' statements: a plan for a plain SELECT; a
// statement calling a function that writes or sleeps writes nothing and
// ends, and a second statement is never run; the connection goes back
// writable and unbounded.
TEST_F(MysqlServerTest, ExplainIsReadOnlyAndBounded) {
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS quarnel.audit (n INT)",
        "CREATE FUNCTION IF NOT EXISTS quarnel.writes() RETURNS INT DETERMINISTIC MODIFIES SQL DATA BEGIN INSERT "
        "INTO quarnel.audit VALUES (1); RETURN 1; END",
        "CREATE FUNCTION IF NOT EXISTS quarnel.sleepy() RETURNS INT DETERMINISTIC BEGIN DO SLEEP(20); RETURN 1; END"}) {
    ASSERT_FALSE(Exec(*source_, sql)) << sql;
  }
  auto h = sqldb::Open("mysql", source_->DataSource());
  ASSERT_TRUE(h.ok());
  (*h)->SetMaxOpenConns(1);  // the explain's connection is the next statement's
  const DbVersion v = *ParseDBVersion("10.11.6-MariaDB");
  auto core = std::make_shared<ObserverCore>();
  const Logger logger(core);
  const std::string plan = ExplainQuery(Context::Background(), **h, v, "SELECT * FROM `orders` WHERE `id` = ?",
                                        "SELECT * FROM orders WHERE id = 2", "quarnel", "d1", 2000ms, logger);
  EXPECT_THAT(plan, ::testing::HasSubstr("query_block"));
  // A text of several statements is refused whole (one statement per
  // request): the session is never made writable by the second one, and the
  // count below stays 0.
  for (const char* stmt : {"SELECT * FROM orders WHERE id = writes()", "SELECT writes() FROM orders",
                           "SELECT * FROM orders WHERE id = sleepy()",
                           "SELECT 1; SET SESSION TRANSACTION READ WRITE; INSERT INTO quarnel.audit VALUES (9)"}) {
    (void)ExplainQuery(Context::Background(), **h, v, stmt, stmt, "quarnel", "d2", 500ms, logger);
  }
  auto count = (*h)->Query(Context::Background(), "SELECT COUNT(*) FROM quarnel.audit");
  ASSERT_TRUE(count.ok());
  std::vector<sqldb::Value> row;
  ASSERT_TRUE((*count)->Next());
  ASSERT_FALSE((*count)->Scan(row));
  EXPECT_EQ(std::get<int64_t>(row[0]), 0);
  (void)(*count)->Close();
  // Skipped without a statement: truncated and unexplainable texts.
  EXPECT_EQ(ExplainQuery(Context::Background(), **h, v, "SELECT ?", "SELECT * FROM orders WHERE note = 'abc...",
                         "quarnel", "d3", 500ms, logger),
            "");
  EXPECT_EQ(core->WithMessage("statement is truncated, skipping explain").size(), 1u);
  EXPECT_EQ(ExplainQuery(Context::Background(), **h, v, "CALL x()", "CALL x()", "quarnel", "d4", 500ms, logger), "");
  // The pooled connection writes again, with no time limit left on it.
  auto w = (*h)->Query(Context::Background(), "INSERT INTO quarnel.audit VALUES (2)");
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (w.ok()) (void)(*w)->Close();
  auto lim = (*h)->Query(Context::Background(), "SELECT @@SESSION.max_statement_time = @@GLOBAL.max_statement_time");
  ASSERT_TRUE(lim.ok());
  ASSERT_TRUE((*lim)->Next());
  ASSERT_FALSE((*lim)->Scan(row));
  EXPECT_EQ(std::get<int64_t>(row[0]), 1);
}

// Top queries: nothing the first time, then the digests that grew, the
// one that took longest first.
TEST_F(MysqlServerTest, TopQueriesReportGrowthLargestFirst) {
  Config cfg = ConfigFor(*source_);
  cfg.logs_builder.events.db_server_top_query.enabled = true;
  cfg.top_query_collection.collection_interval = 0s;
  cfg.top_query_collection.lookback_time = 3600;
  auto s = StartedLogs(cfg, NewPlanCache(10, 1h));
  ASSERT_NE(s, nullptr);
  // Digests known before the first collection (a digest first seen counts
  // nothing).
  ASSERT_FALSE(Exec(*source_, "SELECT SLEEP(0.01)"));
  ASSERT_FALSE(Exec(*source_, "SELECT note FROM quarnel.orders WHERE id = 1"));
  // The summary counts a statement a moment after its client has the result.
  std::this_thread::sleep_for(300ms);
  scraper::Scraped<tlog::Logs> first = s->ScrapeTopQuery(Context::Background());
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(LogEvents(first.data).empty());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Exec(*source_, "SELECT SLEEP(0.3)"));
  ASSERT_FALSE(Exec(*source_, "SELECT note FROM quarnel.orders WHERE id = 2"));
  std::this_thread::sleep_for(300ms);
  scraper::Scraped<tlog::Logs> second = s->ScrapeTopQuery(Context::Background());
  EXPECT_FALSE(second.err);
  auto events = LogEvents(second.data);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "db.server.top_query");
  EXPECT_EQ(events[0].second["db.query.text"], "SELECT `SLEEP` (?) ");
  EXPECT_GE(std::stod(events[0].second["mysql.events_statements_summary_by_digest.sum_timer_wait"]), 0.9);
  double last = 1e18;
  for (auto& [name, attrs] : events) {
    const double t = std::stod(attrs["mysql.events_statements_summary_by_digest.sum_timer_wait"]);
    EXPECT_LE(t, last) << attrs["db.query.text"];
    EXPECT_GT(t, 0) << attrs["db.query.text"];
    last = t;
    // The fallback statement on MariaDB: no sample text, no plan.
    EXPECT_EQ(attrs["mysql.query_plan"], "");
    EXPECT_THAT(attrs["db.query.text"], ::testing::Not(::testing::HasSubstr("tessark-ignore")));
  }
  EXPECT_FALSE(s->Shutdown());
}

// Query samples: the other sessions' running statements, not the agent's
// own session nor marked statements. MariaDB gives a running statement no
// digest and its address no port: no plan, port 0.
TEST_F(MysqlServerTest, QuerySamplesOfOtherSessions) {
  Config cfg = ConfigFor(*source_);
  cfg.logs_builder.events.db_server_query_sample.enabled = true;
  cfg.logs_builder.events.db_server_query_plan.enabled = true;
  auto plans = NewPlanCache(10, 1h);
  auto s = StartedLogs(cfg, plans);
  ASSERT_NE(s, nullptr);
  std::vector<std::jthread> sessions;
  for (const char* sql : {"SELECT SLEEP(3) FROM quarnel.orders WHERE id = 1",
                          "SELECT SLEEP(3) FROM quarnel.orders WHERE id = 1", "/* tessark-ignore */ SELECT SLEEP(3)"}) {
    sessions.emplace_back([sql] { EXPECT_FALSE(Exec(*source_, sql)); });
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(100ms);
    scraper::Scraped<tlog::Logs> r = s->ScrapeQuerySamples(Context::Background());
    EXPECT_FALSE(r.err) << r.err.Message();
    events = LogEvents(r.data);
    if (std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == "db.server.query_sample"; }) >= 2)
      break;
  }
  int samples = 0, plan_events = 0;
  for (auto& [name, attrs] : events) {
    if (name == "db.server.query_plan") {
      ++plan_events;
      EXPECT_THAT(attrs["mysql.query_plan"], ::testing::HasSubstr("query_block"));
      EXPECT_EQ(attrs["mysql.query_plan.source"], "db.server.query_sample");
      continue;
    }
    ++samples;
    EXPECT_EQ(name, "db.server.query_sample");
    EXPECT_EQ(attrs["db.query.text"], "SELECT SLEEP(?) FROM quarnel.orders WHERE id = ?");
    EXPECT_EQ(attrs["user.name"], MariaDb::kUser);
    EXPECT_EQ(attrs["db.namespace"], "quarnel");
    EXPECT_EQ(attrs["client.address"], "127.0.0.1");
    EXPECT_EQ(attrs["client.port"], "0");
    EXPECT_EQ(attrs["mysql.session.status"], "running") << attrs["mysql.wait_type"];
    EXPECT_EQ(attrs["mysql.query_plan.hash"], "");
    EXPECT_FALSE(attrs.contains("mysql.query_plan"));
  }
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(plan_events, 0);
  sessions.clear();
  EXPECT_FALSE(s->Shutdown());
}

class MysqlNoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// The logs receiver as the factory makes it: both scrapers on one
// controller, their events in the batches handed on.
TEST_F(MysqlServerTest, LogsReceiverFromTheFactory) {
  std::atomic<bool> stop{false};
  std::jthread busy([&] {
    // A statement that reads a table: MariaDB's current wait of a session
    // sleeping without one is its finished idle wait, which sampling skips.
    while (!stop) (void)Exec(*source_, "SELECT SLEEP(1), 'factory-secret' FROM quarnel.orders WHERE id = 1");
  });
  Config cfg = ConfigFor(*source_);
  cfg.controller.collection_interval = 1s;
  cfg.controller.initial_delay = 0s;
  cfg.top_query_collection.collection_interval = 0s;
  cfg.logs_builder.events.db_server_top_query.enabled = true;
  cfg.logs_builder.events.db_server_query_sample.enabled = true;
  std::mutex mu;
  std::set<std::string> names;
  std::vector<std::string> texts;
  auto next = consumer::NewLogs([&](const Context&, tlog::Logs ld) {
    std::lock_guard lock(mu);
    for (auto& [name, attrs] : LogEvents(ld)) {
      names.insert(name);
      texts.push_back(attrs["db.query.text"]);
    }
    return Error();
  });
  ASSERT_TRUE(next.ok());
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("mysql"));
  auto rcv = NewFactory()->CreateLogs(Context::Background(), set, component::NewConfig(cfg), *next);
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  ASSERT_FALSE((*rcv)->Start(Context::Background(), std::make_shared<MysqlNoHost>()));
  bool both = false;
  for (int i = 0; i < 100 && !both; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    both = names.contains("db.server.top_query") && names.contains("db.server.query_sample");
  }
  EXPECT_FALSE((*rcv)->Shutdown(Context::Background()));
  stop = true;
  EXPECT_TRUE(both);
  std::lock_guard lock(mu);
  for (const std::string& t : texts) EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("factory-secret")));
}

// TLS from a test CA: verified with its CA, refused with another, taken
// without verification when asked; no tls section is plain text.
TEST(MysqlTlsServerTest, VerifiedWrongCaAndPlain) {
  auto db = StartOrExit({.tls = true});
  if (db == nullptr) GTEST_SKIP() << MariaDb::SkipReason();
  struct Case {
    const char* name;
    bool tls;
    std::string ca;
    bool skip_verify;
    bool healthy;
  };
  const Case cases[] = {
      {"verified", true, db->CaFile(), false, true},
      {"wrong CA", true, db->OtherCaFile(), false, false},
      {"wrong CA, not verified", true, db->OtherCaFile(), true, true},
      {"plain", false, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ConfigFor(*db);
    cfg.metrics_builder.metrics.mysql_server_healthy.enabled = true;
    cfg.tls.insecure = !c.tls;
    cfg.tls.config.ca_file = c.ca;
    cfg.tls.insecure_skip_verify = c.skip_verify;
    auto s = Started(cfg);
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    auto p = Points(r.data);
    EXPECT_EQ(p["mysql.server.healthy"], c.healthy ? 1 : 0) << (r.err ? r.err.Message() : "");
    EXPECT_EQ(s->DetectedVersion().IsValid(), c.healthy);
    EXPECT_FALSE(s->Shutdown());
  }
}

TEST_F(MysqlServerTest, DownAtStart) {
  Config cfg;
  cfg.addr.endpoint = "127.0.0.1:1";  // nothing listens
  cfg.username = "x";
  cfg.tls.insecure = true;
  cfg.metrics_builder.metrics.mysql_server_healthy.enabled = true;
  cfg.metrics_builder.resource_attributes.db_system_name.enabled = true;
  auto core = std::make_shared<ObserverCore>();
  auto s = Started(cfg, core);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->DetectedVersion().IsValid());
  EXPECT_EQ(core->WithMessage("database version could not be detected at startup; receiver will use MySQL "
                              "<8/MariaDB fallback behavior for its entire lifetime")
                .size(),
            1u);
  std::map<std::string, std::string> res;
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  auto p = Points(r.data, &res);
  EXPECT_EQ(p["mysql.server.healthy"], 0);
  EXPECT_FALSE(res.contains("db.system.name"));
  const auto* partial = As<scrapererror::PartialScrapeError>(r.err);
  ASSERT_NE(partial, nullptr);
  // The status, the table and the index waits; the buffer pool size only logs.
  EXPECT_EQ(partial->Failed(), 66 + 8 + 8);
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
