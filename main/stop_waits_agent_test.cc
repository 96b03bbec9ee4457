// Callers waiting in an exporter's sending queue when the agent stops: an
// OTLP/HTTP client whose request waits for its export's result
// (wait_for_result) behind a peer that accepts the connection and never
// answers. SIGTERM must end the agent promptly, and the client must learn
// that its request was not acknowledged (a retryable answer), not be held
// or told of a success.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

std::string OneLogRequest() {
  logspb::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("waits");
  return req.SerializeAsString();
}

TEST(AgentStopWaitsTest, OfferWaitingForItsResultIsLetGoAtStop) {
  quarnel::fstest::TempDir tmp("agent_stop_waits");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  nettest::RudeListener silent({.keep_open = true});
  ASSERT_GT(silent.Port(), 0);
  const int port = FreePort();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  otlp:\n"
                           "    protocols:\n"
                           "      http:\n"
                           "        endpoint: 127.0.0.1:"
                        << port
                        << "\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: http://127.0.0.1:"
                        << silent.Port()
                        << "\n"
                           "    sending_queue:\n"
                           "      wait_for_result: true\n"
                           "service:\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      level: none\n"
                           "  pipelines:\n"
                           "    logs:\n"
                           "      receivers: [otlp]\n"
                           "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
  ASSERT_TRUE(Eventually([&] {
    return httpserver::testing::Perform({.url = url, .body = "", .has_body = true, .timeout_s = 2}).status != 0;
  })) << agent.Log();

  auto answer = std::async(std::launch::async, [&] {
    return httpserver::testing::Perform({.url = url,
                                         .body = OneLogRequest(),
                                         .has_body = true,
                                         .headers = {"Content-Type: application/x-protobuf"},
                                         .timeout_s = 60});
  });
  // The export is under way: the client waits for its result.
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() > 0; })) << agent.Log();
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // The aim is 2 s (the exporter's drain bound and the export's
  // cancellation); 5 s asserted, for a loaded machine.
  const int status = agent.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
  const httpserver::testing::CurlResponse r = answer.get();
  const std::string log = agent.Log();
  std::printf("exit %.1f s after SIGTERM; client answered %ld\n", secs, r.status);
  EXPECT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(r.status, 503) << r.error << " " << r.body;
}

}  // namespace
}  // namespace quarnel::agenttest
