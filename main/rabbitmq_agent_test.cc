// The RabbitMQ receiver in the agent: a real broker on loopback with one
// queue holding messages, the receiver scraping it every 200 ms into an
// OTLP/HTTP sink; what arrives must carry the queue's figures as the
// management API reports them, under the queue's resource attributes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/rabbitmq.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// The value of `metric` (with `state` when given) under the resource of
// queue `queue` in any accepted request; -1 when absent.
int64_t QueuePoint(const e2e::OTLPSink& sink, const std::string& queue, const std::string& metric,
                   const std::string& state = "") {
  // -1 keeps "no such point" apart from a reported 0, which the checks on unacknowledged messages
  // and consumers expect.
  int64_t found = -1;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rm : req.resource_metrics()) {
      bool ours = false;
      for (const auto& a : rm.resource().attributes()) {
        // One attribute with the right name and value is enough, wherever it stands in the list;
        // resources of other queues are left out below.
        ours = ours || (a.key() == "rabbitmq.queue.name" && a.value().string_value() == queue);
      }
      if (!ours) continue;
      for (const auto& sm : rm.scope_metrics()) {
        if (sm.scope().name() != "quarnel/receiver/rabbitmqreceiver") continue;
        for (const auto& m : sm.metrics()) {
          if (m.name() != metric) continue;
          // Only sums are read. A gauge of the same name would give the empty default sum here and
          // leave the result at -1.
          for (const auto& dp : m.sum().data_points()) {
            // With no state given, the match starts as true and every point counts; otherwise the
            // point needs a state attribute equal to it, such as "ready".
            bool match = state.empty();
            for (const auto& a : dp.attributes())
              match = match || (a.key() == "state" && a.value().string_value() == state);
            // Each match replaces the one before, so the result is the last matching point in the
            // order of Accepted(), not a sum over the scrapes.
            if (match) found = dp.as_int();
          }
        }
      }
    }
  }
  return found;
}

TEST(RabbitmqAgentTest, QueueFiguresReachTheSink) {
  std::unique_ptr<testservers::RabbitMq> mq = testservers::StartOrFail<testservers::RabbitMq>();
  if (mq == nullptr) GTEST_SKIP() << testservers::RabbitMq::SkipReason();
  bool ok = false;
  // %2F is the encoded "/", the name of the default virtual host. The queue must exist before the
  // publishing below, as the default exchange drops a message whose routing key names no queue.
  mq->Api("PUT", "/api/queues/%2F/jobs", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  // The default exchange routes by queue name, so the routing key "jobs" puts all five messages
  // into the queue. Nothing consumes them, which gives 5 ready, 0 unacknowledged and 0 consumers
  // later on.
  for (int i = 0; i < 5; ++i) {
    mq->Api("POST", "/api/exchanges/%2F/amq.default/publish",
            R"({"properties":{},"routing_key":"jobs","payload":"x","payload_encoding":"string"})", &ok);
    ASSERT_TRUE(ok);
  }
  // The management API's statistics trail the publishing, so the test waits until the broker
  // itself reports both figures. After that, a wrong number at the sink cannot come from a broker
  // that had not caught up.
  ASSERT_TRUE(Eventually([&] {
    const std::string q = mq->Api("GET", "/api/queues/%2F/jobs");
    return q.find("\"messages_ready\":5") != std::string::npos && q.find("\"publish\":5") != std::string::npos;
  }));

  fstest::TempDir tmp("agent_rabbitmq");
  tmp.KeepWhen(::testing::Test::HasFailure);
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (std::filesystem::path(tmp.Path()) / "config.yaml").string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk when
  // the agent opens it.
  std::ofstream(config) << "receivers:\n"
                           "  rabbitmq:\n"
                           "    endpoint: "
                        << mq->Endpoint() << "\n"
                        << "    username: " << testservers::RabbitMq::kUser << "\n"
                        << "    password: " << testservers::RabbitMq::kPassword << "\n"
                        << "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: "
                        << sink.Base() << "\n"
                        << "service:\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      level: none\n"
                           "  pipelines:\n"
                           "    metrics:\n"
                           "      receivers: [rabbitmq]\n"
                           "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_RABBITMQ_AGENT_TEST=1",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Both figures have to be 5 in the same poll. Until a point arrives QueuePoint returns -1, so
  // the condition cannot hold too early.
  const bool arrived = Eventually([&] {
    return QueuePoint(sink, "jobs", "rabbitmq.message.current", "ready") == 5 &&
           QueuePoint(sink, "jobs", "rabbitmq.message.published") == 5;
  });
  // EXPECT and not ASSERT: after a timeout the remaining checks still report their figures, and
  // the agent is still signalled and waited for.
  EXPECT_TRUE(arrived) << agent.Log().substr(0, 4000);
  // Expecting 0 also proves that the point was sent, since an absent one would give -1.
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.message.current", "unacknowledged"), 0);
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.consumer.count"), 0);
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.message.published"), 5);
  agent.Signal(SIGTERM);
  // Wait must return 0, so the agent has to finish its shutdown after SIGTERM and not be ended by
  // the signal.
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
