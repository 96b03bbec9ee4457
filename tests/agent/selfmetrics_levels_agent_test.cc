// The levels of docs/components/self-metrics.md against the agent: at each
// metrics level, with and without the gate of the pipeline counters, the
// agent runs a logs pipeline fed over gRPC and exported over HTTP, and what
// its endpoint serves is what the page's "served at" column says: nothing
// it serves is missing or served at a level or without a gate the page does
// not give, and every instrument the run records is served where the page
// says it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest::levels {
namespace {

using httpserver::testing::CurlRequest;
using httpserver::testing::Perform;
using httpserver::testing::Proto;

constexpr const char* kGate = "telemetry.newPipelineTelemetry";

// A row's "served at" cell.
struct ServedAt {
  std::set<std::string> levels;
  bool gated = false;
  bool never = false;
};

// A name as a scraper that does not ask for UTF-8 names sees it.
std::string Underscored(std::string name) {
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// The page's rows by underscored name, their "served at" cells.
std::map<std::string, ServedAt> PageRows(const std::string& page) {
  std::map<std::string, ServedAt> out;
  for (const auto& [name, entry] : selfmetrics::PageEntries(page)) {
    const std::string& cell = entry.served_at;
    ServedAt s{
        .levels = {}, .gated = cell.find(kGate) != std::string::npos, .never = cell.find("never") != std::string::npos};
    for (const char* level : {"basic", "normal", "detailed"}) {
      if (cell.find(std::string("`") + level + "`") != std::string::npos) s.levels.insert(level);
    }
    out[Underscored(name)] = s;
  }
  return out;
}

// The families a Prometheus text page declares (its "# TYPE" lines).
std::set<std::string> Served(const std::string& page) {
  std::set<std::string> out;
  for (const auto& [name, family] : selfmetrics::Families(page)) {
    if (!family.type.empty()) out.insert(name);
  }
  return out;
}

// One log record exported to the agent's gRPC server.
httpserver::testing::CurlResponse ExportOverGRPC(int port) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("a record");
  const std::string msg = req.SerializeAsString();
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((msg.size() >> (24 - 8 * i)) & 0xff);
  CurlRequest r{
      .url = "http://127.0.0.1:" + std::to_string(port) + "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
      .proto = Proto::kH2C,
      .method = "POST",
      .body = frame + msg,
      .has_body = true,
      .headers = {"content-type: application/grpc", "te: trailers"},
      .timeout_s = 10};
  return Perform(r);
}

// What this run's pipeline records (the page's names, underscored): the
// gRPC server's and HTTP client's durations, the receiver's, processors',
// batch's, exporter's and the pipeline's counts, and the process metrics.
const std::vector<std::string>& Recorded() {
  static const std::vector<std::string> kNames = {
      "rpc_server_duration",
      "http_client_request_duration",
      "tessark_receiver_accepted_log_records",
      "tessark_processor_incoming_items",
      "tessark_processor_outgoing_items",
      "tessark_processor_internal_duration",
      "tessark_processor_batch_batch_send_size",
      "tessark_processor_batch_batch_send_size_bytes",
      "tessark_processor_batch_timeout_trigger_send",
      "tessark_exporter_enqueue_size",
      "tessark_exporter_enqueue_size_bytes",
      "tessark_exporter_sent_log_records",
      "tessark_process_uptime",
      "tessark_receiver_produced_items",
      "tessark_receiver_produced_size",
      "tessark_processor_consumed_items",
      "tessark_processor_consumed_size",
      "tessark_processor_produced_items",
      "tessark_processor_produced_size",
      "tessark_exporter_consumed_items",
      "tessark_exporter_consumed_size",
  };
  return kNames;
}

TEST(SelfMetricsLevelsAgentTest, ServedAsThePageSaysAtEveryLevelWithAndWithoutTheGate) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::map<std::string, ServedAt> page = PageRows(
      ReadFile(std::filesystem::path(source) / "docs/components/self-metrics.md"));
  for (const std::string& name : Recorded()) ASSERT_TRUE(page.contains(name)) << "the page lacks " << name;

  for (const std::string level : {"none", "basic", "normal", "detailed"}) {
    for (const bool gate : {false, true}) {
      SCOPED_TRACE("level " + level + (gate ? ", gate on" : ", gate off"));
      const fstest::TempDir dir("agent_selfmetrics_levels");
      e2e::OTLPSink sink;
      ASSERT_FALSE(sink.Base().empty());
      const int grpc_port = FreePort(), metrics_port = FreePort();
      ASSERT_TRUE(grpc_port && metrics_port);
      const std::filesystem::path config = std::filesystem::path(dir.Path()) / "agent.yaml";
      std::ofstream(config)
          << "receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:" +
                 std::to_string(grpc_port) +
                 "\nprocessors:\n"
                 "  memory_limiter: {check_interval: 1s, limit_mib: 512, spike_limit_mib: 128}\n"
                 "  batch: {timeout: 100ms}\n"
                 "exporters:\n  otlp_http:\n    endpoint: " +
                 sink.Base() + "\nservice:\n  telemetry:\n    metrics:\n      level: " + level +
                 "\n      readers:\n        - pull:\n            exporter:\n              prometheus:\n"
                 "                host: 127.0.0.1\n                port: " +
                 std::to_string(metrics_port) +
                 "\n  pipelines:\n    logs:\n      receivers: [otlp]\n"
                 "      processors: [memory_limiter, batch]\n      exporters: [otlp_http]\n";
      std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config.string()};
      if (gate) args.push_back(std::string("--feature-gates=") + kGate);
      Background agent(args, "", std::filesystem::path(dir.Path()) / "agent.log");
      ASSERT_TRUE(agent.Started());
      ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
          << agent.Log();
      const httpserver::testing::CurlResponse exported = ExportOverGRPC(grpc_port);
      ASSERT_EQ(exported.code, 0) << exported.error;
      ASSERT_EQ(exported.Header("grpc-status"), "0") << exported.Header("grpc-message");
      ASSERT_TRUE(Eventually([&] { return sink.Requests() > 0; })) << agent.Log();

      // What the page says this run serves, once the export is counted.
      std::set<std::string> want;
      for (const std::string& name : Recorded()) {
        const ServedAt& s = page.at(name);
        if (!s.never && s.levels.contains(level) && (gate || !s.gated)) want.insert(name);
      }
      std::set<std::string> served;
      if (level == "none") {
        EXPECT_TRUE(want.empty());
        served = Served(selfmetrics::Scrape(metrics_port, false));
      } else {
        EXPECT_TRUE(Eventually([&] {
          served = Served(selfmetrics::Scrape(metrics_port, false));
          for (const std::string& name : want) {
            if (!served.contains(name)) return false;
          }
          return true;
        })) << agent.Log();
      }
      for (const std::string& name : want) EXPECT_TRUE(served.contains(name)) << name << " is not served";
      for (const std::string& name : served) {
        auto it = page.find(name);
        if (it == page.end()) {
          ADD_FAILURE() << name << " is served and not on the page";
          continue;
        }
        EXPECT_FALSE(it->second.never) << name << " is served; the page says never";
        EXPECT_TRUE(it->second.levels.contains(level)) << name << " is served; the page does not give this level";
        EXPECT_TRUE(gate || !it->second.gated) << name << " is served without the gate the page names";
      }
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest::levels
