// The Event Hub receiver in the agent: a fake Event Hubs namespace on
// loopback (emulator connection string, signed tokens on $cbs), read in raw
// format into a logs pipeline; the events' bodies reach the OTLP sink, and
// the shared access key is in no log line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"
#include "receiver/azureeventhubreceiver/testing/oversized_frame_peer.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;
using azureeventhubreceiver::testing::FakeEventHubs;

// The bodies of the log records received.
class BodySink {
 public:
  BodySink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  std::set<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void Note(const e2e::SinkRequest& r) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) bodies_.insert(lr.body().bytes_value());
      }
    }
  }

  std::mutex mu_;
  std::set<std::string> bodies_;
  e2e::OTLPSink sink_;
};

TEST(AzureEventHubAgentTest, RawEventsReachTheExporter) {
  quarnel::fstest::TempDir tmp("azureeventhub_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  FakeEventHubs hub;
  BodySink sink;
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config)
      << "receivers:\n  azure_event_hub:\n    connection: ${env:QUARNEL_EVENTHUB_CONNECTION}\n"
         "    format: raw\n    poll_rate: 1\n"
         "exporters:\n  otlp_http:\n    endpoint: "
      << sink.Base()
      << "\n    sending_queue:\n      enabled: false\n"
         "service:\n  telemetry:\n    metrics:\n      level: none\n    logs:\n      level: debug\n"
         "  pipelines:\n    logs:\n      receivers: [azure_event_hub]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_EVENTHUB_CONNECTION=" + hub.ConnectionString(),
                   dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // The receivers start at the latest event: add the events once both are attached.
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 2 || !agent.Running(); })) << agent.Log();
  ASSERT_EQ(hub.Receivers(), 2) << agent.Log();
  hub.Add("0", "event one");
  hub.Add("1", "event two");
  const auto done = [&] {
    std::set<std::string> b = sink.Bodies();
    return b.contains("event one") && b.contains("event two");
  };
  ASSERT_TRUE(Eventually([&] { return done() || !agent.Running(); })) << agent.Log();
  ASSERT_TRUE(done()) << agent.Log();
  EXPECT_EQ(hub.TokensAccepted(), 1);
  EXPECT_EQ(agent.Log().find("SharedAccessKey="), std::string::npos);
  EXPECT_EQ(agent.Log().find("c2VjcmV0LWtleS1vZi10aGUtZmFrZQ=="), std::string::npos);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

TEST(AzureEventHubAgentTest, AHugeFrameAfterTheSaslHeaderFailsTheStartWithoutTheMemory) {
  // A peer announcing 1 GiB or 4 GiB - 16 and writing 512 MiB after it: the
  // agent refuses the frame (its start fails) and its resident peak stays
  // far below what buffering the flood would take.
  for (uint32_t announced : {uint32_t{1} << 30, 0xFFFFFFF0u}) {
    SCOPED_TRACE(announced);
    quarnel::fstest::TempDir tmp("azureeventhub_agent_frame");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    azureeventhubreceiver::testing::OversizedFramePeer peer({.announced = announced, .flood = int64_t{512} << 20});
    ASSERT_NE(peer.Port(), 0);
    BodySink sink;
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  azure_event_hub:\n    connection: ${env:QUARNEL_EVENTHUB_CONNECTION}\n"
                             "    format: raw\n"
                             "exporters:\n  otlp_http:\n    endpoint: "
                          << sink.Base() << "\n"
                          << LogsService("azure_event_hub", "");
    Background agent({AGENT_BIN, "--config=file:" + config},
                     "QUARNEL_EVENTHUB_CONNECTION=Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) +
                         ";SharedAccessKeyName=listen;SharedAccessKey=a2V5;EntityPath=hub1;UseDevelopmentEmulator=true",
                     dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_NE(agent.Wait(), 0) << agent.Log();
    EXPECT_NE(agent.Log().find("amqp:connection:framing-error"), std::string::npos) << agent.Log();
    EXPECT_NE(agent.Log().find("limited to 512 bytes before the open exchange"), std::string::npos) << agent.Log();
    EXPECT_GT(agent.MaxResidentKiB(), 0);
    EXPECT_LT(agent.MaxResidentKiB(), 192 * 1024);
    EXPECT_LT(peer.Sent(), int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
