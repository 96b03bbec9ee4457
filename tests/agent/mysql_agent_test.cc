// The MySQL receiver in the agent: a real MariaDB server on loopback with a
// table of its own, scraped every 200 ms; what reaches the OTLP sink must
// hold the server's resource, its status counters and the table's figures,
// and, from the logs receiver, the statements of a busy session.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/sqldb/sqldb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/sql_watch.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace mysqllogspb = opentelemetry::proto::collector::logs::v1;

// Statements run on the server, each to succeed.
void Execute(sqldb::DB& db, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    auto r = db.Query(Context::Background(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
}

// The statements that make the user watcher (password watcher-pw), with
// every privilege.
const std::vector<std::string> kWatcherUser = {"CREATE USER watcher@'%' IDENTIFIED BY 'watcher-pw'",
                                               "GRANT ALL ON *.* TO watcher@'%'"};

// The receivers section of the MySQL receiver `name` of the server on
// loopback `port`, as `user`, scraping every `interval` from the start;
// `settings` are more lines of it, indented as they stand there.
std::string MysqlReceiver(const std::string& name, int port, const std::string& user, const std::string& password,
                          const std::string& interval, const std::string& settings) {
  return "receivers:\n  " + name + ":\n    endpoint: 127.0.0.1:" + std::to_string(port) + "\n    username: " + user +
         "\n    password: " + password + "\n    collection_interval: " + interval + "\n    initial_delay: 0s\n" +
         settings;
}

// The receiver's settings that turn every event on, top queries read at
// each scrape.
constexpr const char* kEveryEvent =
    "    top_query_collection: {collection_interval: 0s}\n"
    "    events:\n"
    "      db.server.top_query: {enabled: true}\n"
    "      db.server.query_sample: {enabled: true}\n";

// The agent run with this configuration in a directory of its own, named
// after `name` and kept when the test failed.
class MysqlAgent {
 public:
  MysqlAgent(const std::string& name, const std::string& config) : tmp_(name) {
    tmp_.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp_.Path();
    std::ofstream(dir / "config.yaml") << config;
    agent_ = std::make_unique<Background>(
        std::vector<std::string>{AGENT_BIN, "--config=file:" + (dir / "config.yaml").string()},
        "QUARNEL_MYSQL_AGENT_TEST=1", dir / "agent.log");
  }
  Background& Process() { return *agent_; }
  // Still running, it ends cleanly on SIGINT.
  void ExpectCleanStop() {
    ASSERT_TRUE(agent_->Running()) << agent_->Log();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Log();
  }

 private:
  fstest::TempDir tmp_;
  std::unique_ptr<Background> agent_;
};

TEST(MysqlAgentTest, MetricsOfARealServerReachTheSink) {
  auto db = testservers::StartOrFail<testservers::MariaDb>();
  if (!db) GTEST_SKIP() << testservers::MariaDb::SkipReason();
  {
    auto h = sqldb::Open("mysql", db->DataSource());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_NO_FATAL_FAILURE(Execute(**h, {"CREATE TABLE quarnel.orders (id INT PRIMARY KEY)",
                                          "INSERT INTO quarnel.orders VALUES (1), (2), (3), (4)"}));
  }
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  MysqlAgent run("agent_mysql", MysqlReceiver("mysql/primary", db->Port(), testservers::MariaDb::kUser,
                                              testservers::MariaDb::kPassword, "200ms",
                                              "    metrics:\n"
                                              "      mysql.server.healthy: {enabled: true}\n"
                                              "      mysql.table.rows: {enabled: true}\n"
                                              "    resource_attributes:\n"
                                              "      db.system.name: {enabled: true}\n") +
                                    ExportToSink(sink.Base(), "mysql/primary", {"metrics"}));
  Background& agent = run.Process();
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return sink.Last("mysql.table.rows", {{"table", "orders"}}).has_value() && sink.Last("mysql.uptime").has_value();
  })) << agent.Log();
  EXPECT_EQ(sink.ResourceValue("server.port"), std::to_string(db->Port()));
  EXPECT_EQ(sink.ResourceValue("db.system.name"), "mariadb");
  EXPECT_EQ(sink.ResourceValue("mysql.instance.endpoint"), "127.0.0.1:" + std::to_string(db->Port()));
  EXPECT_EQ(sink.ResourceValue("service.instance.id").size(), 36u);
  EXPECT_EQ(sink.Last("mysql.server.healthy"), 1);
  EXPECT_EQ(sink.Last("mysql.table.rows", {{"table", "orders"}}), 4);
  EXPECT_GT(sink.Last("mysql.threads", {{"kind", "connected"}}).value_or(0), 0);
  EXPECT_TRUE(sink.Last("mysql.buffer_pool.limit").has_value());
  run.ExpectCleanStop();
}

// The logs receiver: a session that keeps running a statement reaches the
// sink as top queries (its digest grows every run) and as query samples,
// each with its literals replaced.
TEST(MysqlAgentTest, QueryEventsOfARealServerReachTheSink) {
  std::unique_ptr<testservers::MariaDb> db = testservers::MariaDb::Start({.performance_schema = true});
  if (db == nullptr && testservers::MariaDb::Installed()) FAIL() << "MariaDB is installed but did not start";
  if (!db) GTEST_SKIP() << testservers::MariaDb::SkipReason();
  {
    auto h = sqldb::Open("mysql", db->DataSource());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_NO_FATAL_FAILURE(
        Execute(**h, {"CREATE TABLE quarnel.orders (id INT PRIMARY KEY)", "INSERT INTO quarnel.orders VALUES (1)"}));
  }
  std::atomic<bool> stop{false};
  // A statement that reads a table: MariaDB's current wait of a session
  // sleeping without one is its finished idle wait, which sampling skips.
  std::jthread busy([&] {
    auto h = sqldb::Open("mysql", db->DataSource());
    if (!h.ok()) return;
    while (!stop) {
      auto rows = (*h)->Query(Context::Background(),
                              "SELECT SLEEP(1), 'agent-secret' FROM quarnel.orders WHERE id = 1");
      if (!rows.ok()) return;
      while ((*rows)->Next()) {
      }
      (void)(*rows)->Close();
    }
  });
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  MysqlAgent run("agent_mysql_logs", MysqlReceiver("mysql", db->Port(), testservers::MariaDb::kUser,
                                                   testservers::MariaDb::kPassword, "1s", kEveryEvent) +
                                         ExportToSink(sink.Base(), "mysql", {"logs"}));
  Background& agent = run.Process();
  ASSERT_TRUE(agent.Started());
  std::map<std::string, opentelemetry::proto::logs::v1::LogRecord> found;  // by event name
  std::string port;
  bool leaked = false;
  auto collect = [&] {
    for (const e2e::SeenLog& l : e2e::LogRecords(sink)) {
      const std::string text = e2e::AttrText(l.record.attributes(), "db.query.text");
      if (text.find("agent-secret") != std::string::npos) leaked = true;
      if (text.find("SLEEP") == std::string::npos) continue;
      found[l.record.event_name()] = l.record;
      port = e2e::AttrText(l.resource.attributes(), "server.port");
    }
    return found.contains("db.server.top_query") && found.contains("db.server.query_sample");
  };
  const bool seen = Eventually(collect);
  stop = true;
  ASSERT_TRUE(seen) << agent.Log();
  EXPECT_FALSE(leaked);
  const auto& sample = found["db.server.query_sample"];
  EXPECT_EQ(e2e::AttrText(sample.attributes(), "db.query.text"), "SELECT SLEEP(?), ? FROM quarnel.orders WHERE id = ?");
  EXPECT_EQ(e2e::AttrText(sample.attributes(), "user.name"), testservers::MariaDb::kUser);
  EXPECT_EQ(e2e::AttrText(sample.attributes(), "db.system.name"), "mysql");
  const auto& top = found["db.server.top_query"];
  EXPECT_GT(std::stod(e2e::AttrText(top.attributes(), "mysql.events_statements_summary_by_digest.sum_timer_wait")), 0);
  EXPECT_EQ(port, std::to_string(db->Port()));
  run.ExpectCleanStop();
}

// The metrics and the logs receiver as the user watcher (password
// watcher-pw), every event on, scraping every 100 ms, exporting to sink.
std::string WatcherConfig(int port, const std::string& sink) {
  return MysqlReceiver("mysql", port, "watcher", "watcher-pw", "100ms", kEveryEvent) +
         ExportToSink(sink, "mysql", {"metrics", "logs"});
}

// The metrics and the logs receiver, every event on, hold a few
// connections together while they scrape, whatever the interval, and a
// server with few connections keeps room for an ordinary client.
TEST(MysqlAgentTest, ScrapesHoldAFewConnections) {
  constexpr int kBound = 5;
  auto db = testservers::StartOrFail<testservers::MariaDb>(
      testservers::MariaDb::Options{.performance_schema = true, .extra_args = {"--max-connections=12"}});
  if (!db) GTEST_SKIP() << testservers::MariaDb::SkipReason();
  auto monitor = sqldb::Open("mysql", db->DataSource());
  ASSERT_TRUE(monitor.ok()) << monitor.error().Message();
  (*monitor)->SetMaxOpenConns(1);
  ASSERT_NO_FATAL_FAILURE(Execute(**monitor, kWatcherUser));
  ASSERT_NO_FATAL_FAILURE(Execute(**monitor, {"CREATE USER app@'%' IDENTIFIED BY 'app-pw'"}));
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  MysqlAgent run("agent_mysql_bound", WatcherConfig(db->Port(), sink.Base()));
  Background& agent = run.Process();
  ASSERT_TRUE(agent.Started());
  const std::string app = "app:app-pw@tcp(127.0.0.1:" + std::to_string(db->Port()) + ")/";
  SessionSampler sampler(
      [&] {
        return QueryCount(**monitor, "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'watcher'");
      },
      [&] { return TryConnect("mysql", app); });
  // Both receivers have scraped a number of times.
  const bool scraped = Eventually([&] {
    int metrics = 0;
    int logs = 0;
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      metrics += r.path == "/v1/metrics" ? 1 : 0;
      logs += r.path == "/v1/logs" ? 1 : 0;
    }
    return metrics >= 10 && logs >= 3;
  });
  sampler.Stop();
  EXPECT_TRUE(scraped) << agent.Log();
  EXPECT_LE(sampler.Most(), kBound);
  EXPECT_GT(sampler.Most(), 0);
  EXPECT_EQ(sampler.Refused(), 0) << sampler.Refusal();
  run.ExpectCleanStop();
}

// Scrape after scrape, the metrics and the logs receiver (every event on)
// reuse their sessions (the server counts no new connection of theirs) and
// their threads (no new one in the agent).
TEST(MysqlAgentTest, ScrapesReuseSessionsAndThreads) {
  auto db = testservers::StartOrFail<testservers::MariaDb>(testservers::MariaDb::Options{.performance_schema = true});
  if (!db) GTEST_SKIP() << testservers::MariaDb::SkipReason();
  auto monitor = sqldb::Open("mysql", db->DataSource());
  ASSERT_TRUE(monitor.ok()) << monitor.error().Message();
  (*monitor)->SetMaxOpenConns(1);
  ASSERT_NO_FATAL_FAILURE(Execute(**monitor, kWatcherUser));
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  MysqlAgent run("agent_mysql_reuse", WatcherConfig(db->Port(), sink.Base()));
  Background& agent = run.Process();
  ASSERT_TRUE(agent.Started());
  ExpectScrapesReuseSessionsAndThreads(agent, sink, [&] {
    return QueryCount(**monitor,
                      "SELECT CAST(TOTAL_CONNECTIONS AS SIGNED) FROM performance_schema.users "
                      "WHERE USER = 'watcher'");
  });
  run.ExpectCleanStop();
}

}  // namespace
}  // namespace quarnel::agenttest
