// The SQL query receiver in the agent: queries of a million rows against
// PostgreSQL and MariaDB servers on loopback, each row a metric point (one
// query) and a log record (another, with a tracking column) sent through
// otlp_http (no sending queue: the receiver waits for every
// request) to a sink. Every row must arrive once, and the agent's peak RSS
// (VmHWM) must stay far below what holding the whole result would need
// (about 790 bytes a row in the result alone). Rows per query:
// QUARNEL_SQL_AGENT_ROWS, 1,000,000 by default. And `validate` on a
// configuration with a bad metric prints its error once; and many queries,
// run after run, hold a few sessions and start no thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/sqldb/sqldb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/agent/sql_watch.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
namespace logspb = opentelemetry::proto::collector::logs::v1;

// Peak RSS a million-row query may cost the agent: its own start-up size
// and a few bounded batches in flight, far below the ~790 MB a buffered
// result of as many rows needs.
// Under the sanitizers the agent starts about 200 MB larger (shadow memory,
// the allocator's own metadata), and a buffered result is larger still.
#if defined(QUARNEL_ADDRESS_SANITIZER)
constexpr long kPeakRssBoundKb = 400 * 1024;
#else
constexpr long kPeakRssBoundKb = 200 * 1024;
#endif

// Keeps the values of the "sql.row" points it is sent, by number, and the
// numbers the log records' bodies hold.
class RowSink {
 public:
  explicit RowSink(size_t rows)
      : rows_(rows),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r);
                     return e2e::SinkReply{};
                   },
               // Bodies are decompressed for the responder (keep) but
               // not held (retain): a million rows would cost the test
               // gigabytes.
               .keep = true,
               .retain = false,
               .workers = 2}) {}
  const std::string& Base() const { return sink_.Base(); }
  size_t Delivered() {
    std::lock_guard lock(mu_);
    return points_.Distinct();
  }
  size_t Repeats() {
    std::lock_guard lock(mu_);
    return points_.Repeats();
  }
  size_t Strays() {
    std::lock_guard lock(mu_);
    return strays_;
  }
  size_t Records() {
    std::lock_guard lock(mu_);
    return records_.Distinct();
  }
  size_t RecordRepeats() {
    std::lock_guard lock(mu_);
    return records_.Repeats();
  }

 private:
  void Note(const e2e::SinkRequest& r) {
    if (r.path.find("logs") != std::string::npos) return NoteLogs(r.body);
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(r.body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          if (m.name() != "sql.row") continue;
          for (const auto& dp : m.gauge().data_points()) NoteRow(points_, dp.as_int());
        }
      }
    }
  }

  void NoteLogs(const std::string& body) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) NoteRow(records_, std::atoll(lr.body().string_value().c_str()));
      }
    }
  }

  // A row number from 1 to rows_ into `tally`; any other is a stray.
  void NoteRow(NumberTally& tally, int64_t v) {
    if (v < 1 || static_cast<size_t>(v) > rows_) {
      ++strays_;
    } else {
      tally.Note(static_cast<size_t>(v));
    }
  }

  const size_t rows_;
  std::mutex mu_;
  NumberTally points_;   // the "sql.row" values
  NumberTally records_;  // the log records' numbers
  size_t strays_ = 0;
  e2e::OTLPSink sink_;
};

// A million rows; a fifth of that under the sanitizers, whose agent is
// twenty times slower (the memory bound is the optimised build's check).
size_t Rows() {
  const char* n = std::getenv("QUARNEL_SQL_AGENT_ROWS");
#if defined(QUARNEL_ADDRESS_SANITIZER)
  constexpr size_t kRows = 200000;
#else
  constexpr size_t kRows = 1000000;
#endif
  return n != nullptr ? static_cast<size_t>(std::atoll(n)) : kRows;
}

std::string Config(const std::string& driver, const std::string& datasource, const std::string& sql,
                   const std::string& tracked_sql, const std::string& endpoint) {
  return "receivers:\n"
         "  sql_query:\n"
         "    driver: " +
         driver + "\n    datasource: \"" + datasource +
         "\"\n"
         "    collection_interval: 1h\n"
         "    initial_delay: 100ms\n"
         "    queries:\n"
         "      - sql: \"" +
         sql +
         "\"\n"
         "        metrics:\n"
         "          - metric_name: sql.row\n"
         "            value_column: g\n"
         "            attribute_columns: [label]\n"
         "            data_type: gauge\n"
         "      - sql: \"" +
         tracked_sql +
         "\"\n"
         "        tracking_column: g\n"
         "        tracking_start_value: \"0\"\n"
         "        logs:\n"
         "          - body_column: g\n"
         "exporters:\n"
         "  otlp_http:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "    sending_queue:\n"
         "      enabled: false\n"
         "service:\n"
         "  telemetry:\n"
         "    metrics:\n"
         "      level: none\n"
         "  pipelines:\n"
         "    metrics:\n"
         "      receivers: [sql_query]\n"
         "      exporters: [otlp_http]\n"
         "    logs:\n"
         "      receivers: [sql_query]\n"
         "      exporters: [otlp_http]\n";
}

// Runs the agent until every row arrived or none arrived for 60 s; checks
// every row arrived once and the agent's peak RSS.
void RunQuery(const std::string& name, const std::string& driver, const std::string& datasource, const std::string& sql,
              const std::string& tracked_sql, size_t rows) {
  SCOPED_TRACE(name);
  fstest::TempDir tmp("agent_sql");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  RowSink sink(rows);
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << Config(driver, datasource, sql, tracked_sql, sink.Base());
#if defined(QUARNEL_ADDRESS_SANITIZER)
  // The sanitizer keeps freed blocks aside before reusing them (256 MiB by
  // default), which would count as the agent's own; a small quarantine
  // leaves the bound meaning what it says.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
#endif
  const auto start = std::chrono::steady_clock::now();
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  size_t last = 0;
  auto progress = std::chrono::steady_clock::now();
  long peak_kb = -1;
  while ((sink.Delivered() < rows || sink.Records() < rows) && agent.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak_kb = std::max(peak_kb, StatusKb(agent.Pid(), "VmHWM"));
    const size_t now = sink.Delivered() + sink.Records();
    if (now != last) {
      last = now;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(60)) {
      break;
    }
  }
  peak_kb = std::max(peak_kb, StatusKb(agent.Pid(), "VmHWM"));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool alive = agent.Running();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const std::string log = agent.Log();
  EXPECT_TRUE(alive) << log.substr(0, 4000);
  EXPECT_EQ(status, 0) << log.substr(0, 4000);
  EXPECT_EQ(sink.Delivered(), rows) << log.substr(0, 4000);
  EXPECT_EQ(sink.Repeats(), 0u);
  EXPECT_EQ(sink.Strays(), 0u);
  EXPECT_EQ(sink.Records(), rows);
  EXPECT_EQ(sink.RecordRepeats(), 0u);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kPeakRssBoundKb) << "peak RSS " << peak_kb << " kB for " << rows << " rows";
  std::printf("%s: %zu points and %zu records of %zu rows delivered in %.1f s, agent peak RSS %ld kB\n", name.c_str(),
              sink.Delivered(), sink.Records(), rows, secs, peak_kb);
}

TEST(AgentSqlQueryTest, ALargeResultGoesOutInBoundedMemory) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  const size_t rows = Rows();
  const std::string n = std::to_string(rows);
  if (pg) {
    RunQuery("postgres", "postgres", pg->ConnString(), "SELECT g, 'a' AS label FROM generate_series(1, " + n + ") g",
             "SELECT g FROM generate_series(1, " + n + ") g WHERE g > $1::int8 ORDER BY g", rows);
  }
  if (my) {
    RunQuery("mysql", "mysql", my->DataSource(), "SELECT seq AS g, 'a' AS label FROM seq_1_to_" + n,
             "SELECT seq AS g FROM seq_1_to_" + n + " WHERE seq > ? ORDER BY seq", rows);
  }
}

// A bad metric setting of a query: the query's and the receiver's own
// checks pass its error on, and it is printed once.
TEST(AgentSqlQueryTest, ValidateTellsABadMetricOnce) {
  fstest::TempDir tmp("agent_sql_validate");
  const std::filesystem::path dir = tmp.Path();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  sql_query:\n"
                           "    driver: postgres\n"
                           "    datasource: \"host=127.0.0.1 port=5432 dbname=x\"\n"
                           "    queries:\n"
                           "      - sql: \"SELECT 1 AS v\"\n"
                           "        metrics:\n"
                           "          - metric_name: m\n"
                           "            value_column: v\n"
                           "            data_type: histogram\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: http://127.0.0.1:1\n"
                           "service:\n"
                           "  pipelines:\n"
                           "    metrics:\n"
                           "      receivers: [sql_query]\n"
                           "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "validate", "--config=file:" + config}, "QUARNEL_SQL_AGENT_TEST=1", dir / "out.log");
  ASSERT_TRUE(agent.Started());
  EXPECT_NE(agent.Wait(), 0);
  const std::string out = agent.Log();
  const std::string error = "metric config has unsupported data_type: 'histogram'";
  size_t count = 0;
  for (size_t at = out.find(error); at != std::string::npos; at = out.find(error, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << out;
}

// Ten queries run every 100 ms by the logs side (each a moment long) and,
// in another agent, every 500 ms by the metrics side: the server never sees more than
// the side's bound of sessions, the sessions it logged are no more than
// that over the whole run (they are reused), an ordinary client still
// connects, and the runs start no thread in the agent. The logs side runs
// four statements at once on a handle of four connections; the metrics
// side runs one after another on a handle that keeps two idle.
TEST(AgentSqlQueryTest, ManyQueriesShareAFewSessionsAndThreads) {
  constexpr int kQueries = 10;
  struct Case {
    std::string signal;
    std::string mapping;  // under each query
    std::string from;     // what each query reads
    std::string interval;
    int runs;  // watched after the warm-up
    int bound;
  };
  // The metrics side's queries are quick and its interval long enough for
  // all ten in a row: a scrape cut at its deadline would cancel them.
  const std::vector<Case> cases = {
      {"logs", "        logs:\n          - body_column: msg\n", " FROM pg_sleep(0.02)", "100ms", 15, 4},
      {"metrics", "        metrics:\n          - metric_name: q\n            value_column: v\n", "", "500ms", 8, 2},
  };
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  auto monitor = sqldb::Open("postgres", pg->ConnString());
  ASSERT_TRUE(monitor.ok()) << monitor.error().Message();
  (*monitor)->SetMaxOpenConns(1);
  ASSERT_TRUE((*monitor)->Query(Context::Background(), "CREATE ROLE app LOGIN").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string user = "watcher_" + c.signal;
    ASSERT_TRUE((*monitor)->Query(Context::Background(), "CREATE ROLE " + user + " LOGIN").ok());
    fstest::TempDir tmp("agent_sql_sessions_" + c.signal);
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = (dir / "config.yaml").string();
    {
      std::ofstream out(config);
      out << "receivers:\n"
             "  sql_query:\n"
             "    driver: postgres\n"
             "    datasource: \"host=127.0.0.1 port="
          << pg->Port() << " user=" << user
          << " dbname=postgres sslmode=disable\"\n"
             "    collection_interval: "
          << c.interval
          << "\n"
             "    initial_delay: 0s\n"
             "    queries:\n";
      for (int i = 0; i < kQueries; ++i) {
        out << "      - sql: \"SELECT 'q" << i << "' AS msg, " << i << " AS v" << c.from << "\"\n" << c.mapping;
      }
      out << ExportToSink(sink.Base(), "sql_query", {c.signal});
    }
    Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQL_AGENT_TEST=1", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    const std::string path = "/v1/" + c.signal;
    const auto exports = [&] { return Exports(sink, path); };
    SessionSampler sampler(
        [&] { return QueryCount(**monitor, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'"); },
        [&] { return TryConnect("postgres", pg->ConnString() + " user=app"); });
    // Warmed up: a few runs done, and the exporter's threads started.
    ASSERT_TRUE(Eventually([&] { return exports() >= 3; })) << agent.Log();
    ThreadWatch threads(agent.Pid());
    const int exports_before = exports();
    ASSERT_TRUE(Eventually([&] {
      threads.Sample();
      return exports() >= exports_before + c.runs;
    })) << agent.Log();
    sampler.Stop();
    const int sessions = CountLines(pg->LogFile(), "connection authorized: user=" + user + " ");
    EXPECT_GT(sessions, 0);
    EXPECT_LE(sessions, c.bound);
    EXPECT_GT(sampler.Most(), 0);
    EXPECT_LE(sampler.Most(), c.bound);
    EXPECT_EQ(sampler.Refused(), 0) << sampler.Refusal();
    const std::vector<std::string> started = threads.Started();
    EXPECT_TRUE(started.empty()) << started.size() << " threads started while running, one of them " << started[0];
    ASSERT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

// A row whose body column is NULL still gives its log record, with its
// other columns as attributes and without a body; on the metrics side a
// NULL value leaves that row's point out. Three rows, the second with NULL
// in the body and in the value: three records, two points.
TEST(AgentSqlQueryTest, ARowWithANullBodyKeepsItsRecord) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  const std::string sql =
      "SELECT 1 AS n, 'one' AS msg, 10 AS v, 100 AS x UNION ALL SELECT 2, NULL, 20, NULL "
      "UNION ALL SELECT 3, 'three', 30, 300";
  std::vector<std::pair<std::string, std::string>> servers;  // driver, data source
  if (pg) servers.emplace_back("postgres", pg->ConnString());
  if (my) servers.emplace_back("mysql", my->DataSource());
  for (const auto& [driver, datasource] : servers) {
    SCOPED_TRACE(driver);
    fstest::TempDir tmp("agent_sql_null_body");
    tmp.KeepWhen(::testing::Test::HasFailure);
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = WriteConfig(tmp, "config.yaml",
                                           "receivers:\n  sql_query:\n    driver: " + driver + "\n    datasource: \"" +
                                               datasource +
                                               "\"\n    collection_interval: 1h\n    initial_delay: 100ms\n"
                                               "    queries:\n      - sql: \"" +
                                               sql +
                                               "\"\n        logs:\n          - body_column: msg\n"
                                               "            attribute_columns: [n, v]\n"
                                               "        metrics:\n          - metric_name: sql.x\n"
                                               "            value_column: x\n            attribute_columns: [n]\n" +
                                               ExportToSink(sink.Base(), "sql_query", {"logs", "metrics"}));
    Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQL_AGENT_TEST=1",
                     std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    // The "n" attribute of every sql.x point the sink was sent.
    const auto points = [&] {
      std::vector<std::string> out;
      for (const e2e::SinkRequest& r : sink.Accepted()) {
        metricspb::ExportMetricsServiceRequest req;
        if (r.path != "/v1/metrics" || !req.ParseFromString(r.body)) continue;
        for (const auto& rm : req.resource_metrics()) {
          for (const auto& sm : rm.scope_metrics()) {
            for (const auto& m : sm.metrics()) {
              if (m.name() != "sql.x") continue;
              for (const auto& p : m.gauge().data_points()) out.push_back(e2e::AttrText(p.attributes(), "n"));
              for (const auto& p : m.sum().data_points()) out.push_back(e2e::AttrText(p.attributes(), "n"));
            }
          }
        }
      }
      return out;
    };
    Eventually([&] { return e2e::LogRecords(sink).size() >= 3 && points().size() >= 2; });
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    const std::vector<e2e::SeenLog> records = e2e::LogRecords(sink);
    ASSERT_EQ(records.size(), 3u) << agent.Log();
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i].record;
      EXPECT_EQ(e2e::AttrText(r.attributes(), "n"), std::to_string(i + 1));
      EXPECT_EQ(e2e::AttrText(r.attributes(), "v"), std::to_string(10 * (i + 1)));
    }
    EXPECT_EQ(records[0].record.body().string_value(), "one");
    EXPECT_FALSE(records[1].record.has_body() &&
                 records[1].record.body().value_case() != opentelemetry::proto::common::v1::AnyValue::VALUE_NOT_SET)
        << records[1].record.body().DebugString();
    EXPECT_EQ(records[2].record.body().string_value(), "three");
    EXPECT_EQ(points(), (std::vector<std::string>{"1", "3"}));
    // The row's error is logged.
    EXPECT_NE(agent.Log().find("rowToLog: body_column 'msg' not found in result set"), std::string::npos)
        << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
