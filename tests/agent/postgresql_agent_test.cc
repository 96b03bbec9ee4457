// The PostgreSQL receiver in the agent: a real server on loopback with a
// database of its own, scraped every 200 ms; what reaches the OTLP sink
// must hold the table's resource and the server's, with the counts the
// server has.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/sqldb/sqldb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/sql_watch.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
namespace logspb = opentelemetry::proto::collector::logs::v1;

TEST(PostgresqlAgentTest, MetricsOfARealServerReachTheSink) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  {
    // The handles live in this block, so they are gone before the agent starts. A PostgreSQL
    // session belongs to one database, so the table has to be made through a second handle that
    // names `shop`. The connection string is a list of `key=value` pairs, which is why a further
    // pair can be appended after a space.
    auto h = sqldb::Open("postgres", pg->ConnString());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_TRUE((*h)->Query(Context::Background(), "CREATE DATABASE shop").ok());
    auto shop = sqldb::Open("postgres", pg->ConnString() + " dbname=shop");
    ASSERT_TRUE(shop.ok());
    // The primary key also creates the index `orders_pkey`, whose size is checked below, and the
    // 25 inserted rows are the expected number of operations.
    for (const char* sql :
         {"CREATE TABLE orders (id int primary key)", "INSERT INTO orders SELECT generate_series(1, 25)"}) {
      ASSERT_TRUE((*shop)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  fstest::TempDir tmp("agent_postgresql");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The stream is a temporary that ends with this statement, so the file is closed and complete
  // before the agent reads it.
  std::ofstream(config) << "receivers:\n"
                           "  postgresql:\n"
                           "    endpoint: 127.0.0.1:"
                        << pg->Port()
                        << "\n"
                           "    username: quarnel\n"
                           "    password: unused\n"
                           "    databases: [shop]\n"
                           "    tls: {insecure: true}\n"
                           "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                        << ExportToSink(sink.Base(), "postgresql", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_POSTGRESQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // resource name -> metric name -> value of the first point
  std::map<std::string, std::map<std::string, double>> seen;
  // Goes through all requests so far on each call and fills `seen` as it does; a later scrape
  // overwrites the values of an earlier one. It is satisfied once both the table's resource and
  // the server's have arrived.
  auto collect = [&] {
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      if (r.path != "/v1/metrics") continue;
      metricspb::ExportMetricsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rm : req.resource_metrics()) {
        const auto& attrs = rm.resource().attributes();
        // Builds one key per resource out of the names it has: `shop` for the database,
        // `shop/public.orders` for the table, `shop/orders#orders_pkey` for the index. A resource
        // with none of the three is the server's and is told by its port.
        std::string name = e2e::AttrText(attrs, "postgresql.database.name");
        if (const std::string t = e2e::AttrText(attrs, "postgresql.table.name"); !t.empty()) name += "/" + t;
        if (const std::string i = e2e::AttrText(attrs, "postgresql.index.name"); !i.empty()) name += "#" + i;
        if (name.empty()) name = "server " + e2e::AttrText(attrs, "server.port");
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            // For a metric that is not a sum, protobuf's `gauge()` gives an empty default when no
            // gauge is set either, so other kinds drop out at the check for points.
            const auto& dps = m.has_sum() ? m.sum().data_points() : m.gauge().data_points();
            if (dps.empty()) continue;
            const auto& dp = dps[0];
            seen[name][m.name()] = dp.has_as_int() ? static_cast<double>(dp.as_int()) : dp.as_double();
          }
        }
      }
    }
    return seen.count("shop/public.orders") == 1 && seen.count("server " + std::to_string(pg->Port())) == 1;
  };
  ASSERT_TRUE(Eventually(collect)) << agent.Log();
  // `at` throws when a metric is missing, so a missing one cannot pass for 0. References into a
  // std::map stay valid when `seen[...]` adds an entry further down.
  const auto& table = seen["shop/public.orders"];
  EXPECT_EQ(table.at("postgresql.rows"), 0);  // dead rows come first
  EXPECT_GT(table.at("postgresql.table.size"), 0);
  EXPECT_EQ(table.at("postgresql.operations"), 25);  // inserts come first
  const auto& db = seen["shop"];
  EXPECT_EQ(db.at("postgresql.table.count"), 1);
  EXPECT_GT(db.at("postgresql.db_size"), 0);
  EXPECT_GT(seen["shop/orders#orders_pkey"].at("postgresql.index.size"), 0);
  const auto& server = seen["server " + std::to_string(pg->Port())];
  // The receiver was given `shop` alone, so only that one is counted, although the server had a
  // database before it was created.
  EXPECT_EQ(server.at("postgresql.database.count"), 1);
  EXPECT_EQ(server.at("postgresql.connection.max"), 50);
  // Only its presence is checked: the number depends on what the server has been doing.
  EXPECT_EQ(server.count("postgresql.bgwriter.buffers.allocated"), 1u);
  // Checked before the signal, so that the exit status 0 below belongs to a stop on request and
  // not to an agent that had already ended.
  ASSERT_TRUE(agent.Running()) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// The logs receiver: a session that keeps running a statement is sampled
// every run, and its event reaches the sink with its literals replaced and
// the trace context its client put in application_name.
TEST(PostgresqlAgentTest, QuerySamplesOfARealServerReachTheSink) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  // A W3C traceparent: version, trace ID, parent span ID and flags, in hexadecimal. The checks at
  // the end compare the first byte of the trace ID, 0a, and the last byte of the span ID, 31.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  std::atomic<bool> stop{false};
  // Runs beside the test on a handle of its own. `stop` is declared before the thread, so it still
  // exists when the thread is joined.
  std::jthread busy([&] {
    auto h = sqldb::Open("postgres", pg->ConnString() + " application_name=" + parent);
    if (!h.ok()) return;
    while (!stop) {
      // Each statement lasts half a second and the receiver collects every 200 ms, so a sample
      // should meet one in progress. The string literal is there to show that it does not reach
      // the sink.
      auto rows = (*h)->Query(Context::Background(), "SELECT pg_sleep(0.5), 'sample-secret'");
      if (!rows.ok()) return;
      while ((*rows)->Next()) {
      }
      (void)(*rows)->Close();
    }
  });
  fstest::TempDir tmp("agent_postgresql_logs");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  postgresql:\n"
                           "    endpoint: 127.0.0.1:"
                        << pg->Port()
                        << "\n"
                           "    username: quarnel\n"
                           "    password: unused\n"
                           "    tls: {insecure: true}\n"
                           "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                           "    events:\n"
                           "      db.server.query_sample: {enabled: true}\n"
                        << ExportToSink(sink.Base(), "postgresql", {"logs"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_POSTGRESQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  opentelemetry::proto::logs::v1::LogRecord found;
  std::string port;
  // Passes over the samples of other statements and takes the first that mentions `pg_sleep`.
  // Record and port are copied out because the list of logs lasts only as long as the loop.
  auto collect = [&] {
    for (const e2e::SeenLog& l : e2e::LogRecords(sink)) {
      if (e2e::AttrText(l.record.attributes(), "db.query.text").find("pg_sleep") == std::string::npos) continue;
      found = l.record;
      port = e2e::AttrText(l.resource.attributes(), "server.port");
      return true;
    }
    return false;
  };
  const bool seen = Eventually(collect);
  // Set before the assertion: a failed ASSERT leaves the test at once, and the thread's destructor
  // then waits for a loop that ends only through this flag.
  stop = true;
  ASSERT_TRUE(seen) << agent.Log();
  EXPECT_EQ(found.event_name(), "db.server.query_sample");
  // Both literals, the number 0.5 and the string, have become `?`.
  EXPECT_EQ(e2e::AttrText(found.attributes(), "db.query.text"), "SELECT pg_sleep(?), ?");
  EXPECT_EQ(e2e::AttrText(found.attributes(), "postgresql.application_name"), parent);
  EXPECT_EQ(e2e::AttrText(found.attributes(), "db.system.name"), "postgresql");
  // Asserted before the bytes are indexed. The ID is 16 raw bytes here, not 32 hexadecimal digits,
  // and the casts below keep a signed char from spoiling the comparison.
  ASSERT_EQ(found.trace_id().size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(found.trace_id()[0]), 0x0a);
  EXPECT_EQ(static_cast<uint8_t>(found.span_id()[7]), 0x31);
  EXPECT_EQ(port, std::to_string(pg->Port()));
  ASSERT_TRUE(agent.Running()) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// The metrics receiver as the role watcher, scraping every interval (with
// the receiver's further lines, if any), exporting to sink.
std::string WatcherConfig(int port, const std::string& sink, const std::string& interval, const std::string& more) {
  // `more` is pasted between the receiver's own lines, so it must be empty or consist of whole
  // lines indented by four spaces, each with its newline.
  return "receivers:\n"
         "  postgresql:\n"
         "    endpoint: 127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "    username: watcher\n"
         "    password: unused\n" +
         more +
         "    tls: {insecure: true}\n"
         "    collection_interval: " +
         interval +
         "\n"
         "    initial_delay: 0s\n" +
         ExportToSink(sink, "postgresql", {"metrics"});
}

// A server with more databases than connections: the receiver, listing
// them all, holds no more connections than its bound while it scrapes them
// one after another, and an ordinary client still gets one.
TEST(PostgresqlAgentTest, ManyDatabasesTakeNoMoreThanTheBoundOfConnections) {
  // One connection held for each database would take 40, more than the 30 the server is started
  // with, so the receiver can finish a scrape only by giving connections back on the way.
  constexpr int kDatabases = 40;
  constexpr int kBound = 5;
  auto pg = testservers::StartOrFail<testservers::Postgres>(30);
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  {
    auto h = sqldb::Open("postgres", pg->ConnString());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // Neither is a superuser: the slots kept for superusers do not help.
    for (const char* sql : {"CREATE ROLE watcher LOGIN IN ROLE pg_monitor", "CREATE ROLE app LOGIN"}) {
      ASSERT_TRUE((*h)->Query(Context::Background(), sql).ok()) << sql;
    }
    for (int i = 0; i < kDatabases; ++i) {
      const std::string sql = "CREATE DATABASE db" + std::to_string(i);
      ASSERT_TRUE((*h)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  fstest::TempDir tmp("agent_postgresql_bound");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << WatcherConfig(pg->Port(), sink.Base(), "200ms", "");
  auto monitor = sqldb::Open("postgres", pg->ConnString());
  ASSERT_TRUE(monitor.ok());
  (*monitor)->SetMaxOpenConns(1);
  // The monitor is limited to one connection and takes it now, so its counting during the test
  // does not depend on a free slot.
  ASSERT_TRUE((*monitor)->Query(Context::Background(), "SELECT 1").ok());  // its connection before the agent's
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_POSTGRESQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // While it scrapes: the agent's sessions at the server, and a new
  // connection of an ordinary client each time.
  SessionSampler sampler(
      [&] { return QueryCount(**monitor, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'watcher'"); },
      [&] { return TryConnect("postgres", pg->ConnString() + " user=app"); });
  // Two whole scrapes of every database.
  int scrapes = 0;
  const bool scraped = Eventually([&] {
    // Starts from zero on each call because the list of accepted requests is read from its
    // beginning again; otherwise one scrape would be counted several times.
    scrapes = 0;
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      if (r.path != "/v1/metrics") continue;
      metricspb::ExportMetricsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rm : req.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            // The database count marks a scrape that listed them all: 40 created here plus the one
            // that was there before make 41.
            if (m.name() == "postgresql.database.count" && m.sum().data_points_size() == 1 &&
                m.sum().data_points(0).as_int() == kDatabases + 1) {
              ++scrapes;
            }
          }
        }
      }
    }
    return scrapes >= 2;
  });
  // The sampler is stopped before its results are read, so they no longer change between the
  // checks.
  sampler.Stop();
  EXPECT_TRUE(scraped) << agent.Log();
  EXPECT_LE(sampler.Most(), kBound);
  // Without this the upper bound would also hold for a sampler that had not seen a single session
  // of the agent.
  EXPECT_GT(sampler.Most(), 0);
  // The role `app` is no superuser, so one refused attempt would mean that the agent had left no
  // ordinary slot free.
  EXPECT_EQ(sampler.Refused(), 0) << sampler.Refusal();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// Scrape after scrape on a server with one database: the receiver reuses
// its sessions (the server logs no new one) and its threads (no new one in
// the agent).
TEST(PostgresqlAgentTest, ScrapesReuseSessionsAndThreads) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  {
    auto h = sqldb::Open("postgres", pg->ConnString());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    for (const char* sql : {"CREATE ROLE watcher LOGIN IN ROLE pg_monitor", "CREATE DATABASE shop"}) {
      ASSERT_TRUE((*h)->Query(Context::Background(), sql).ok()) << sql;
    }
  }
  fstest::TempDir tmp("agent_postgresql_reuse");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // A short interval gives many scrapes in little time, and with a single database there is no
  // reason to change sessions between them.
  std::ofstream(config) << WatcherConfig(pg->Port(), sink.Base(), "100ms", "    databases: [shop]\n");
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_POSTGRESQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // The server's log gains such a line for each session that the role opens, so a count that
  // stands still while scrapes go on means that the sessions are reused. The role is named in the
  // text so that the connections of the setup above do not count.
  ExpectScrapesReuseSessionsAndThreads(
      agent, sink, [&] { return CountLines(pg->LogFile(), "connection authorized: user=watcher"); });
  ASSERT_TRUE(agent.Running()) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
