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
#include <future>
#include <string>

#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/silent_peer_agent.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

std::string OneLogRequest() {
  logspb::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("waits");
  return req.SerializeAsString();
}

TEST(AgentStopWaitsTest, OfferWaitingForItsResultIsLetGoAtStop) {
  SilentPeerAgent run({.name = "agent_stop_waits",
                       .signal = "logs",
                       .exporter_settings = "    sending_queue:\n"
                                            "      wait_for_result: true\n"});
  Background& agent = run.Process();
  ASSERT_TRUE(run.Ready()) << agent.Log();
  const std::string& url = run.URL();

  auto answer = std::async(std::launch::async, [&] {
    return httpserver::testing::Perform({.url = url,
                                         .body = OneLogRequest(),
                                         .has_body = true,
                                         .headers = {"Content-Type: application/x-protobuf"},
                                         .timeout_s = 60});
  });
  // The export is under way: the client waits for its result.
  ASSERT_TRUE(Eventually([&] { return run.Peer().Accepted() > 0; })) << agent.Log();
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
  EXPECT_EQ(status, 0) << LogTail(log);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(r.status, 503) << r.error << " " << r.body;
}

}  // namespace
}  // namespace quarnel::agenttest
