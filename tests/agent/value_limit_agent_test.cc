// The agent running statements that double a record's body again and again:
// the transform processor's max_value_size stops the growth, each error
// mode handles the failing statements as it handles any failing statement,
// and the agent still stops at once on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

constexpr const char* kLimitMessage = "exceeds the limit of 4096 bytes set by max_value_size";

// The records the sink was sent: body length and the "done" attribute.
std::vector<std::pair<size_t, std::string>> Received(const e2e::OTLPSink& sink) {
  std::vector<std::pair<size_t, std::string>> out;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest got;
    if (!got.ParseFromString(r.body)) continue;
    for (const auto& rl : got.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& rec : sl.log_records()) {
          std::string done = "<none>";
          for (const auto& kv : rec.attributes()) {
            if (kv.key() == "done") done = kv.value().string_value();
          }
          out.emplace_back(rec.body().string_value().size(), done);
        }
      }
    }
  }
  return out;
}

TEST(AgentValueLimitTest, DoublingStatementsStopAtTheLimitUnderEachErrorMode) {
  struct Case {
    std::string mode;
    long status;             // answered to the client
    bool delivered;          // the record reaches the exporter
    bool logs_the_failures;  // "failed to execute statement" in the agent's log
  };
  const std::vector<Case> cases = {
      {"ignore", 200, true, true},
      {"silent", 200, true, false},
      {"propagate", 503, false, false},  // the processor's error, retryable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fstest::TempDir tmp("value-limit-" + c.mode);
    e2e::OTLPSink sink;
    const int port = FreePort();
    const std::filesystem::path config = std::filesystem::path(tmp.Path()) / "agent.yaml";
    std::string statements;
    for (int i = 0; i < 40; ++i) statements += "        - 'set(log.body, Concat([log.body, log.body], \"\"))'\n";
    statements += "        - 'set(log.attributes[\"done\"], \"yes\")'\n";
    std::ofstream(config) << "receivers:\n"
                             "  otlp:\n"
                             "    protocols:\n"
                             "      http:\n"
                             "        endpoint: 127.0.0.1:"
                          << port
                          << "\n"
                             "processors:\n"
                             "  transform:\n"
                             "    max_value_size: 4096\n"
                             "    error_mode: "
                          << c.mode
                          << "\n"
                             "    log_statements:\n"
                             "      - statements:\n"
                          << statements
                          << "exporters:\n"
                             "  otlp_http:\n"
                             "    endpoint: "
                          << sink.Base() << "\n"
                          << LogsService("otlp", "transform");
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "QUARNEL_AGENT_TEST=value-limit",
                     std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();

    logspb::ExportLogsServiceRequest req;
    req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("0123456789");
    auto r = httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs",
                                           .body = req.SerializeAsString(),
                                           .has_body = true,
                                           .headers = {"Content-Type: application/x-protobuf"},
                                           .timeout_s = 20});
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.delivered) {
      // Nine doublings fit (5,120 bytes would not): the body stops at 2,560
      // bytes and the statement after the failing ones still runs.
      ASSERT_TRUE(Eventually([&] { return !Received(sink).empty(); })) << agent.Log();
      EXPECT_EQ(Received(sink), (std::vector<std::pair<size_t, std::string>>{{2560, "yes"}}));
    }

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();  // within 30 s, else -1
    const std::string log = agent.Log();
    if (!c.delivered) {
      EXPECT_TRUE(Received(sink).empty());
    }
    if (c.delivered) {  // propagate's own error names the statement too
      const bool failures_logged = log.find("failed to execute statement") != std::string::npos;
      EXPECT_EQ(failures_logged, c.logs_the_failures) << log;
    }
    if (c.logs_the_failures || !c.delivered) {
      EXPECT_NE(log.find(kLimitMessage), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
