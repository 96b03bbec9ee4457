// A summary point's sum has no presence: the agent takes summaries over
// OTLP/JSON and exports them over OTLP/HTTP in protobuf and in JSON; a sum
// of +0.0 or -0.0 is left out of both (a reader sees 0, never -0), any
// other sum is written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

TEST(SummarySumAgentTest, AZeroSumOfEitherSignIsLeftOutOfBothEncodings) {
  const fstest::TempDir dir("agent_summary_sum");
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int http_port = FreePort();
  ASSERT_NE(http_port, 0);
  const std::filesystem::path config = std::filesystem::path(dir.Path()) / "agent.yaml";
  std::ofstream(config) << "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
                               std::to_string(http_port) +
                               "\nexporters:\n  otlp_http/proto:\n    endpoint: " + sink.Base() +
                               "\n  otlp_http/json:\n    endpoint: " + sink.Base() +
                               "\n    encoding: json\n"
                               "service:\n  telemetry:\n    metrics:\n      level: none\n"
                               "  pipelines:\n    metrics:\n      receivers: [otlp]\n"
                               "      exporters: [otlp_http/proto, otlp_http/json]\n";
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                   std::filesystem::path(dir.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  // Three points: sums -0.0, +0.0 and -2.5.
  const std::string body = R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"s","summary":{"dataPoints":[)"
                           R"({"count":"1","sum":-0.0,"timeUnixNano":"1"},{"count":"2","sum":0.0,"timeUnixNano":"1"},)"
                           R"({"count":"3","sum":-2.5,"timeUnixNano":"1"}]}}]}]}]})";
  ASSERT_EQ(httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/metrics",
                                          .body = body,
                                          .has_body = true,
                                          .headers = {"Content-Type: application/json"}})
                .status,
            200);
  ASSERT_TRUE(Eventually([&] { return sink.Accepted().size() >= 2; })) << agent.Log();

  bool proto_seen = false, json_seen = false;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    if (r.content_type.find("json") != std::string::npos) {
      json_seen = true;
      // One "sum" key: the -2.5; neither zero is written, so no -0 either.
      EXPECT_EQ(Occurrences(r.body, "\"sum\""), 1u) << r.body;
      EXPECT_NE(r.body.find("\"sum\":-2.5"), std::string::npos) << r.body;
      continue;
    }
    proto_seen = true;
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest msg;
    ASSERT_TRUE(msg.ParseFromString(r.body));
    const auto& points = msg.resource_metrics(0).scope_metrics(0).metrics(0).summary().data_points();
    ASSERT_EQ(points.size(), 3);
    for (const auto& p : points) {
      SCOPED_TRACE("count " + std::to_string(p.count()));
      // The field is written only when its bits are not all zero: a -0.0
      // read back means it was written.
      EXPECT_FALSE(p.sum() == 0 && std::signbit(p.sum()));
      EXPECT_EQ(p.sum(), p.count() == 3 ? -2.5 : 0.0);
      EXPECT_EQ(static_cast<int64_t>(p.ByteSizeLong()), p.count() == 3 ? 27 : 18) << "time, count and sum";
    }
  }
  EXPECT_TRUE(proto_seen);
  EXPECT_TRUE(json_seen);
}

}  // namespace
}  // namespace quarnel::agenttest
