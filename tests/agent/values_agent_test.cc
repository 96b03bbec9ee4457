// Values the agent reports and how it ends, checked through the program:
// host statistics read under root_path from a host tree of the test's own
// (every read, the per-process states too; the kernel's paging counts as
// they stand), a routine stop on SIGTERM while the agent's own metrics
// cannot be sent, SQL rows whose value is NULL, a malformed SQL Browser
// answer, kubelet_stats through the node proxy without a node, the sql_query
// logs receiver's stop, and the exporter's connections a backend closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/close_wait.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/sqlbrowser.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace fs = std::filesystem;
namespace metricspb = opentelemetry::proto::collector::metrics::v1;
namespace logspb = opentelemetry::proto::collector::logs::v1;

void WriteTreeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A host tree as a container sees the host's root mounted in it. Process 1
// and 2 exist in the agent's own view too (where neither is a zombie or
// stopped); 4,000,001 exists only here (above the kernel's largest pid).
void WriteHostTree(const fs::path& root) {
  WriteTreeFile(root / "proc/stat",
                "cpu  300 0 300 1000 0 0 0 0 0 0\ncpu0 100 0 100 500 0 0 0 0 0 0\ncpu1 200 0 200 500 0 0 0 0 0 0\n"
                "btime 1600000000\nprocesses 4242\nprocs_running 1\nprocs_blocked 0\n");
  WriteTreeFile(root / "proc/vmstat",
                "pgpgin 1000\npgpgout 2000\npswpin 11\npswpout 22\npgfault 100000\npgmajfault 6776\n");
  WriteTreeFile(root / "proc/swaps",
                "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/host-swapfile file 1024 256 -2\n");
  WriteTreeFile(root / "proc/cpuinfo",
                "processor\t: 0\ncpu MHz\t\t: 1234.500\n\nprocessor\t: 1\ncpu MHz\t\t: 2345.500\n\n");
  WriteTreeFile(root / "proc/net/rpc/nfsd", "th 7 0 0.000 0.000\n");
  WriteTreeFile(root / "proc/1/stat", "1 (init) Z 0 1 1 0 -1");
  WriteTreeFile(root / "proc/2/stat", "2 (kthreadd) T 0 0 0 0 -1");
  WriteTreeFile(root / "proc/4000001/stat", "4000001 (worker) I 2 0 0 0 -1");
}

// The host metrics receiver under root_path: every figure comes from the
// tree. The kernel's paging counts are reported as they are (a count of
// faults is not a size), the swap table and the CPU figures are the
// tree's, and every process state is read from the tree that listed it.
TEST(ValuesAgentTest, HostFiguresComeFromTheRootPath) {
  fstest::TempDir tmp("values_host_root");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const fs::path dir = tmp.Path();
  const fs::path root = dir / "hostfs";
  WriteHostTree(root);
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  host_metrics:\n"
                           "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                           "    root_path: " +
                               root.string() +
                               "\n"
                               "    scrapers:\n"
                               "      paging: {}\n"
                               "      processes: {}\n"
                               "      nfs: {}\n"
                               "      cpu:\n"
                               "        metrics:\n"
                               "          system.cpu.frequency:\n"
                               "            enabled: true\n" +
                               ExportToSink(sink.Base(), "host_metrics", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return sink.Last("system.paging.faults", {{"type", "major"}}).has_value() &&
           sink.Last("system.processes.count", {{"status", "zombies"}}).has_value() &&
           sink.Last("system.cpu.frequency", {{"cpu", "cpu1"}}).has_value() &&
           sink.Last("nfs.server.thread.count").has_value();
  })) << agent.Log().substr(0, 4000);
  struct Want {
    std::string metric;
    e2e::Attributes attributes;
    double value;
  };
  const std::vector<Want> wants = {
      {"system.paging.faults", {{"type", "major"}}, 6776},
      {"system.paging.faults", {{"type", "minor"}}, 100000 - 6776},
      {"system.paging.operations", {{"direction", "page_in"}, {"type", "major"}}, 11},
      {"system.paging.operations", {{"direction", "page_out"}, {"type", "major"}}, 22},
      {"system.paging.operations", {{"direction", "page_in"}, {"type", "minor"}}, 1000},
      {"system.paging.operations", {{"direction", "page_out"}, {"type", "minor"}}, 2000},
      {"system.paging.usage", {{"device", "/host-swapfile"}, {"state", "used"}}, 256 * 1024},
      {"system.paging.usage", {{"device", "/host-swapfile"}, {"state", "free"}}, 768 * 1024},
      {"system.processes.count", {{"status", "zombies"}}, 1},
      {"system.processes.count", {{"status", "stopped"}}, 1},
      {"system.processes.count", {{"status", "idle"}}, 1},
      {"system.processes.count", {{"status", "running"}}, 1},
      {"system.processes.count", {{"status", "blocked"}}, 0},
      {"system.processes.created", {}, 4242},
      {"system.cpu.logical.count", {}, 2},
      {"system.cpu.frequency", {{"cpu", "cpu0"}}, 1234.5e6},
      {"system.cpu.frequency", {{"cpu", "cpu1"}}, 2345.5e6},
      {"nfs.server.thread.count", {}, 7},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.metric);
    EXPECT_EQ(sink.Last(w.metric, w.attributes), w.value);
  }
  // Only the tree's three processes are counted, each once.
  double counted = 0;
  std::map<std::string, double> by_status;
  for (const e2e::SeenPoint& p : sink.Points()) {
    if (p.metric != "system.processes.count") continue;
    by_status[p.attributes.at("status")] = p.value;
    if (p.attributes.at("status") != "running" && p.attributes.at("status") != "blocked") counted += p.value;
  }
  EXPECT_EQ(counted, 3) << ::testing::PrintToString(by_status);
  std::printf("processes by status under the host tree:");
  for (const auto& [status, n] : by_status) std::printf(" %s %.0f", status.c_str(), n);
  std::printf("\n");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// The agent with its own metrics pushed by a periodic reader to `endpoint`,
// and one OTLP pipeline to a sink that is down.
std::string SelfMetricsConfig(int http_port, const std::string& endpoint) {
  return "receivers:\n"
         "  otlp:\n"
         "    protocols:\n"
         "      http:\n"
         "        endpoint: 127.0.0.1:" +
         std::to_string(http_port) +
         "\n"
         "exporters:\n"
         "  otlp_http:\n"
         "    endpoint: http://127.0.0.1:1\n"
         "service:\n"
         "  telemetry:\n"
         "    metrics:\n"
         "      readers:\n"
         "        - periodic:\n"
         "            interval: 60000\n"
         "            exporter:\n"
         "              otlp:\n"
         "                protocol: http/protobuf\n"
         "                endpoint: " +
         endpoint +
         "\n"
         "  pipelines:\n"
         "    logs:\n"
         "      receivers: [otlp]\n"
         "      exporters: [otlp_http]\n";
}

// SIGTERM is a routine stop: when the agent's own metrics cannot be sent a
// last time (the endpoint refuses connections, or accepts and never
// answers), the failure is a warning and the agent exits 0, and the silent
// endpoint holds the stop no longer than an exporter's drain.
TEST(ValuesAgentTest, ARoutineStopExitsZeroWhenTheLastSelfMetricsFail) {
  nettest::RudeListener silent({.keep_open = true});
  ASSERT_GT(silent.Port(), 0);
  struct Case {
    std::string name;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(FreePort())},
      {"silent", "http://127.0.0.1:" + std::to_string(silent.Port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::TempDir tmp("values_stop_" + c.name);
    tmp.KeepWhen(::testing::Test::HasFailure);
    const fs::path dir = tmp.Path();
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << SelfMetricsConfig(FreePort(), c.endpoint);
    Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    const auto term = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
    const std::string log = agent.Log();
    std::printf("%s: exit %d %.1f s after SIGTERM\n", c.name.c_str(), status, secs);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("failed to shutdown meter provider"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping on a signal failed in part; the stop goes on"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
    // The aim is the exporters' drain bound of 1 s; 5 s asserted, for a
    // loaded machine (the request's own time limit is 10 s).
    EXPECT_LT(secs, 5.0) << log;
  }
}

// A row whose value column is NULL leaves out its point, with its error:
// every point that leaves has a value; a row whose body column is NULL keeps
// its record, without a body and with its other columns (PostgreSQL on
// loopback, both sides of the receiver).
TEST(ValuesAgentTest, ASqlRowWithANullValueLeavesOutItsPointButNotItsRecord) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  fstest::TempDir tmp("values_sql_null");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const fs::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string rows = "FROM (VALUES (1, 'a'), (NULL::int, 'b'), (3, 'c')) AS t(v, label)";
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  sql_query:\n"
                           "    driver: postgres\n"
                           "    datasource: \"" +
                               pg->ConnString() +
                               "\"\n"
                               "    collection_interval: 1h\n"
                               "    initial_delay: 10ms\n"  // 0 would wait the interval on the logs side
                               "    queries:\n"
                               "      - sql: \"SELECT v, label " +
                               rows +
                               "\"\n"
                               "        metrics:\n"
                               "          - metric_name: sql.v\n"
                               "            value_column: v\n"
                               "            attribute_columns: [label]\n"
                               "      - sql: \"SELECT v::text AS body, label " +
                               rows +
                               "\"\n"
                               "        logs:\n"
                               "          - body_column: body\n"
                               "            attribute_columns: [label]\n" +
                               ExportToSink(sink.Base(), "sql_query", {"metrics", "logs"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  std::map<std::string, std::string> points;   // label -> value, or "(no value)"
  std::map<std::string, std::string> records;  // label -> body, or "(no body)"
  const auto seen = [&] {
    points.clear();
    records.clear();
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      if (r.path == "/v1/metrics") {
        metricspb::ExportMetricsServiceRequest req;
        if (!req.ParseFromString(r.body)) continue;
        for (const auto& rm : req.resource_metrics()) {
          for (const auto& sm : rm.scope_metrics()) {
            for (const auto& m : sm.metrics()) {
              if (m.name() != "sql.v") continue;
              for (const auto& dp : m.gauge().data_points()) {
                std::string label;
                for (const auto& kv : dp.attributes()) {
                  if (kv.key() == "label") label = kv.value().string_value();
                }
                points[label] = dp.value_case() == dp.kAsInt ? std::to_string(dp.as_int()) : "(no value)";
              }
            }
          }
        }
      } else if (r.path == "/v1/logs") {
        logspb::ExportLogsServiceRequest req;
        if (!req.ParseFromString(r.body)) continue;
        for (const auto& rl : req.resource_logs()) {
          for (const auto& sl : rl.scope_logs()) {
            for (const auto& lr : sl.log_records()) {
              std::string label;
              for (const auto& kv : lr.attributes()) {
                if (kv.key() == "label") label = kv.value().string_value();
              }
              records[label] = lr.body().has_string_value() ? lr.body().string_value() : "(no body)";
            }
          }
        }
      }
    }
    return points.size() >= 2 && records.size() >= 3;
  };
  ASSERT_TRUE(Eventually(seen)) << agent.Log().substr(0, 4000);
  // The sends of this one run are all in; row b came as a record only.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = agent.Log();
    return log.find("value_column 'v' not found in result set") != std::string::npos &&
           log.find("body_column 'body' not found in result set") != std::string::npos;
  })) << ::testing::PrintToString(points)
      << ::testing::PrintToString(records) << agent.Log().substr(0, 4000);
  seen();
  EXPECT_EQ(points, (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"a", "1"}, {"b", "(no body)"}, {"c", "3"}}));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// A SQL Browser answer without a valid TCP port for the instance is named
// as such when the scrape's time runs out, not told as the deadline alone
// (which is what no answer at all gives).
TEST(ValuesAgentTest, AMalformedBrowserAnswerIsNamed) {
  testservers::SqlBrowserFake browser(
      {.reply = testservers::SqlBrowserAnswer("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;tcp;14x;;"),
       .port = testservers::kSqlBrowserPort});
  if (browser.Port() == 0) GTEST_SKIP() << "UDP 127.0.0.1:1434 cannot be bound here";
  fstest::TempDir tmp("values_sql_browser");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "config.yaml").string();
  // The scrape's deadline (its 1 s interval) ends the lookup, whose own
  // time-out is 30 s.
  std::ofstream(config) << "receivers:\n  sql_server:\n"
                           "    datasource: \"sqlserver://sa:pw@127.0.0.1/SQLEXPRESS?database=master\"\n"
                           "    collection_interval: 1s\n    initial_delay: 0s\n" +
                               ExportToSink("http://127.0.0.1:1", "sql_server", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQLSERVER_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string named =
      "SQL Browser at 127.0.0.1: answer for SQLEXPRESS has no valid TCP port: SQL Browser gives instance SQLEXPRESS "
      "the TCP port ";
  EXPECT_TRUE(Eventually([&] { return agent.Log().find(named) != std::string::npos; })) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// kubelet_stats through the API server's node proxy needs the node's name:
// without an endpoint, `validate` refuses the configuration and names why
// (every request would go to "/api/v1/nodes//proxy/...").
TEST(ValuesAgentTest, KubeConfigWithoutANodeIsRefused) {
  fstest::TempDir tmp("values_kubelet_node");
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n  kubelet_stats:\n    auth_type: kubeConfig\n" +
                               ExportToSink("http://127.0.0.1:1", "kubelet_stats", {"metrics"});
  const CommandRun run = RunCommand("validate --config=file:" + config);
  const std::string refusal = "with auth_type kubeConfig, endpoint must name the node whose kubelet is read";
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
  // With the node named, the check passes (what follows needs a cluster).
  std::ofstream(config) << "receivers:\n  kubelet_stats:\n    auth_type: kubeConfig\n    endpoint: node-1\n" +
                               ExportToSink("http://127.0.0.1:1", "kubelet_stats", {"metrics"});
  const CommandRun named = RunCommand("validate --config=file:" + config);
  EXPECT_EQ(named.output.find(refusal), std::string::npos) << named.output;
}

// The sql_query logs receiver is shut down once at a stop: the service's
// shutdown stops it, and nothing shuts it down again ("Requested shutdown,
// but not started").
TEST(ValuesAgentTest, TheSqlLogsReceiverIsShutDownOnce) {
  fstest::TempDir tmp("values_sql_logs_stop");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config)
      << "receivers:\n"
         "  sql_query:\n"
         "    driver: postgres\n"
         "    datasource: \"host=127.0.0.1 port=" +
             std::to_string(FreePort()) +
             " dbname=x sslmode=disable\"\n"
             "    collection_interval: 1h\n"
             "    queries:\n"
             "      - sql: \"SELECT 1 AS v\"\n"
             "        logs:\n"
             "          - body_column: v\n"
             "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
             "service:\n  telemetry:\n    logs:\n      level: debug\n    metrics:\n      level: none\n"
             "  pipelines:\n    logs:\n      receivers: [sql_query]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  const std::string log = agent.Log();
  EXPECT_NE(log.find("sqlqueryreceiver/logs.cc"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped."), std::string::npos) << log;
  EXPECT_EQ(log.find("Requested shutdown, but not started"), std::string::npos) << log;
}

std::string ValuesLogRequest(const std::string& body) {
  logspb::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value(body);
  return req.SerializeAsString();
}

// A backend that goes away: the exporter's pooled connections it closed are
// closed by the agent at its next attempt, not kept in CLOSE-WAIT for the
// whole outage and after it.
TEST(ValuesAgentTest, ConnectionsABackendClosedDoNotStayInCloseWait) {
  // Once `at_once` is set, each request is answered only when that many are
  // in (30 s at most): the exports are in flight together, each on a
  // connection of its own.
  std::mutex mu;
  std::condition_variable arrived;
  int at_once = 0;
  int in = 0;
  auto sink = std::make_unique<e2e::OTLPSink>(e2e::OTLPSink::Options{.responder = [&](const e2e::SinkRequest&) {
    std::unique_lock lock(mu);
    if (at_once > 0) {
      ++in;
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::seconds(30), [&] { return in >= at_once; });
    }
    return e2e::SinkReply{};
  }});
  ASSERT_FALSE(sink->Base().empty());
  const int backend_port = std::stoi(sink->Base().substr(sink->Base().rfind(':') + 1));
  fstest::TempDir tmp("values_close_wait");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const fs::path dir = tmp.Path();
  const int http_port = FreePort();
  const std::string config = (dir / "config.yaml").string();
  // No queue: the receiver answers once the export ended, its connection
  // back in the exporter's pool.
  std::ofstream(config) << OTLPToSinkConfig({.http_port = http_port,
                                             .sink = sink->Base(),
                                             .exporter_settings = "    sending_queue:\n      enabled: false\n"
                                                                  "    retry_on_failure:\n      enabled: false\n",
                                             .signals = {"logs"}});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/logs";
  const auto post = [&](const std::string& body) {
    return httpserver::testing::Perform({.url = url,
                                         .body = ValuesLogRequest(body),
                                         .has_body = true,
                                         .headers = {"Content-Type: application/x-protobuf"},
                                         .timeout_s = 40})
        .status;
  };
  ASSERT_TRUE(Eventually([&] { return post("warm-up") == 200; })) << agent.Log();
  constexpr int kAtOnce = 3;
  {
    std::lock_guard lock(mu);
    at_once = kAtOnce;
  }
  std::vector<int> statuses(kAtOnce);
  std::vector<std::thread> posts;
  for (int i = 0; i < kAtOnce; ++i) posts.emplace_back([&, i] { statuses[i] = post("at once " + std::to_string(i)); });
  for (auto& t : posts) t.join();
  ASSERT_EQ(statuses, std::vector<int>(kAtOnce, 200)) << agent.Log();
  sink.reset();  // the outage: the backend closes every connection
  ASSERT_TRUE(Eventually([&] { return nettest::CloseWaitTo(backend_port, agent.Pid()) >= kAtOnce; }))
      << nettest::CloseWaitTo(backend_port, agent.Pid());
  const int before = nettest::CloseWaitTo(backend_port, agent.Pid());
  // The exporter's next attempt, while the backend is down, fails.
  EXPECT_NE(post("during the outage"), 200);
  EXPECT_TRUE(Eventually([&] { return nettest::CloseWaitTo(backend_port, agent.Pid()) == 0; }))
      << nettest::CloseWaitTo(backend_port, agent.Pid()) << " of " << before << " still in CLOSE-WAIT";
  std::printf("connections in CLOSE-WAIT to the backend gone: %d; after the next attempt: %d\n", before,
              nettest::CloseWaitTo(backend_port, agent.Pid()));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
