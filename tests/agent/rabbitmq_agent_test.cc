// The RabbitMQ receiver in the agent: a real broker on loopback with one
// queue holding messages, the receiver scraping it every 200 ms into an
// OTLP/HTTP sink; what arrives must carry the queue's figures as the
// management API reports them, under the queue's resource attributes. And
// a large queue list from a loopback double, scraped under an
// address-space cap.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/confighttp/client_test_server.h"
#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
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
  int64_t found = -1;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rm : req.resource_metrics()) {
      bool ours = false;
      for (const auto& a : rm.resource().attributes()) {
        ours = ours || (a.key() == "rabbitmq.queue.name" && a.value().string_value() == queue);
      }
      if (!ours) continue;
      for (const auto& sm : rm.scope_metrics()) {
        if (sm.scope().name() != "quarnel/receiver/rabbitmqreceiver") continue;
        for (const auto& m : sm.metrics()) {
          if (m.name() != metric) continue;
          for (const auto& dp : m.sum().data_points()) {
            bool match = state.empty();
            for (const auto& a : dp.attributes())
              match = match || (a.key() == "state" && a.value().string_value() == state);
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
  mq->Api("PUT", "/api/queues/%2F/jobs", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 5; ++i) {
    mq->Api("POST", "/api/exchanges/%2F/amq.default/publish",
            R"({"properties":{},"routing_key":"jobs","payload":"x","payload_encoding":"string"})", &ok);
    ASSERT_TRUE(ok);
  }
  ASSERT_TRUE(Eventually([&] {
    const std::string q = mq->Api("GET", "/api/queues/%2F/jobs");
    return q.find("\"messages_ready\":5") != std::string::npos && q.find("\"publish\":5") != std::string::npos;
  }));

  fstest::TempDir tmp("agent_rabbitmq");
  tmp.KeepWhen(::testing::Test::HasFailure);
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (std::filesystem::path(tmp.Path()) / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  rabbitmq:\n"
                           "    endpoint: "
                        << mq->Endpoint() << "\n"
                        << "    username: " << testservers::RabbitMq::kUser << "\n"
                        << "    password: " << testservers::RabbitMq::kPassword << "\n"
                        << "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                        << ExportToSink(sink.Base(), "rabbitmq", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_RABBITMQ_AGENT_TEST=1",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  const bool arrived = Eventually([&] {
    return QueuePoint(sink, "jobs", "rabbitmq.message.current", "ready") == 5 &&
           QueuePoint(sink, "jobs", "rabbitmq.message.published") == 5;
  });
  EXPECT_TRUE(arrived) << agent.Log().substr(0, 4000);
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.message.current", "unacknowledged"), 0);
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.consumer.count"), 0);
  EXPECT_EQ(QueuePoint(sink, "jobs", "rabbitmq.message.published"), 5);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// One queue as a broker lists it, with the statistics blocks the receiver
// does not read: about 1.6 KB.
std::string BrokerQueue(int i) {
  const std::string n = std::to_string(i);
  return R"({"arguments":{"x-queue-type":"classic"},"auto_delete":false,"backing_queue_status":{"avg_ack_egress_rate":0.0,"avg_ack_ingress_rate":0.0,"avg_egress_rate":0.0,"avg_ingress_rate":0.0,"delta":["delta","undefined",0,0,"undefined"],"len":)" +
         n + R"(,"mode":"default","next_seq_id":)" + n +
         R"(,"q1":0,"q2":0,"q3":0,"q4":0,"target_ram_count":"infinity","version":1},"consumer_capacity":0,"consumer_utilisation":null,"consumers":1,"durable":true,"effective_policy_definition":{},"exclusive":false,"exclusive_consumer_tag":null,"garbage_collection":{"fullsweep_after":65535,"max_heap_size":0,"min_bin_vheap_size":46422,"min_heap_size":233,"minor_gcs":12},"head_message_timestamp":null,"idle_since":"2026-12-29T10:00:00.000+00:00","memory":13984,"message_bytes":)" +
         n +
         R"(,"message_bytes_paged_out":0,"message_bytes_persistent":0,"message_bytes_ram":0,"message_bytes_ready":)" +
         n + R"(,"message_bytes_unacknowledged":0,"message_stats":{"ack":)" + n +
         R"(,"ack_details":{"rate":0.2},"deliver":)" + n + R"(,"deliver_details":{"rate":0.2},"deliver_get":)" + n +
         R"(,"deliver_get_details":{"rate":0.2},"publish":)" + n +
         R"(,"publish_details":{"rate":1.4},"redeliver":0,"redeliver_details":{"rate":0.0}},"messages":)" + n +
         R"(,"messages_details":{"rate":0.0},"messages_paged_out":0,"messages_persistent":0,"messages_ram":0,"messages_ready":)" +
         n +
         R"(,"messages_ready_details":{"rate":0.0},"messages_ready_ram":0,"messages_unacknowledged":2,"messages_unacknowledged_details":{"rate":0.0},"messages_unacknowledged_ram":0,"name":"orders.shard-)" +
         n +
         R"(","node":"rabbit@broker-1","operator_policy":null,"policy":null,"recoverable_slaves":null,"reductions":41204,"reductions_details":{"rate":0.0},"single_active_consumer_tag":null,"state":"running","type":"classic","vhost":"/"})";
}

std::string BrokerQueues(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + BrokerQueue(i);
  return out + "]";
}

// A management API double answering every path the receiver asks for,
// the queues with the answer given.
class ManagementDouble {
 public:
  explicit ManagementDouble(std::string queues)
      : queues_(std::move(queues)),
        server_(confighttp::testing::TestServer::Options{
            .handler = [this](const confighttp::testing::Recorded& r) { return Answer(r); }}) {}
  std::string Endpoint() const { return server_.URL(""); }

 private:
  confighttp::testing::Reply Answer(const confighttp::testing::Recorded& r) {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    if (r.target == "/api/queues") return {.status = 200, .headers = json, .body = queues_};
    if (r.target == "/api/cluster-name") return {.status = 200, .headers = json, .body = R"({"name":"c"})"};
    return {.status = 200, .headers = json, .body = "[]"};
  }
  std::string queues_;
  confighttp::testing::TestServer server_;
};

std::string DoubleConfig(const std::string& endpoint, const std::string& sink, const std::string& interval) {
  return "receivers:\n"
         "  rabbitmq:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "    username: u\n"
         "    password: p\n"
         "    collection_interval: " +
         interval +
         "\n"
         "    initial_delay: 0s\n" +
         ExportToSink(sink, "rabbitmq", {"metrics"});
}

// Whether some accepted request holds a point of rabbitmq.consumer.count
// under the resource of queue `queue`.
bool QueueArrived(const e2e::OTLPSink& sink, const std::string& queue) {
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    if (r.body.find(queue) == std::string::npos) continue;
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& a : rm.resource().attributes()) {
        if (a.key() == "rabbitmq.queue.name" && a.value().string_value() == queue) return true;
      }
    }
  }
  return false;
}

// A large /api/queues answer (about 34 MB, 20,000 queues) scraped every
// second by the program under an address-space cap of its size with a small
// answer and 6 times the answer: the answer is read into room of its
// declared length and decoded at a small multiple of its bytes, and the
// queues' metrics are handed on in parts of a bounded number of queues, so
// the scrapes succeed and the program stays up. (Measured: the program's
// address space grows by 4.6 to 5 times the answer, the batch built and
// its export included, whether or not the metrics go in parts: these
// queues carry their full statistics, so their metrics are about the
// answer's size, and the malloc arenas of the threads that build and export
// them take the rest; with the answer read into a growing buffer and parsed
// whole, by 10 to 16 times, and under this cap the program ended on
// std::bad_alloc.)
TEST(RabbitmqAgentTest, ALargeQueueListIsScrapedUnderAnAddressSpaceCap) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow: no address-space cap fits";
#endif
  fstest::TempDir tmp("agent_rabbitmq_large");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  constexpr int kQueues = 20000;
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());

  // The program's own address space with a small answer: the base of the cap.
  long base_kb = -1;
  {
    ManagementDouble small(BrokerQueues(10));
    std::ofstream(dir / "small.yaml") << DoubleConfig(small.Endpoint(), sink.Base(), "1s");
    base_kb = UncappedPeakKb(dir / "small.yaml", "QUARNEL_RABBITMQ_AGENT_TEST=1", dir / "small.log",
                             [&] { return QueueArrived(sink, "orders.shard-9"); });
  }
  ASSERT_GT(base_kb, 0);

  const std::string answer = BrokerQueues(kQueues);
  const long cap_kb = base_kb + static_cast<long>(answer.size() * 6 / 1024);
  ManagementDouble large(answer);
  // A scrape every second, as a busy broker's list is polled: each one's
  // answer read while the batch before it may still be on its way out.
  std::ofstream(dir / "large.yaml") << DoubleConfig(large.Endpoint(), sink.Base(), "1s");
  const std::string last = "orders.shard-" + std::to_string(kQueues - 1);
  Background agent({"/bin/sh", "-c",
                    "ulimit -v " + std::to_string(cap_kb) + " && exec " + AGENT_BIN +
                        " --config=file:" + (dir / "large.yaml").string()},
                   "QUARNEL_RABBITMQ_AGENT_TEST=1", dir / "large.log");
  ASSERT_TRUE(agent.Started());
  const bool arrived = Eventually([&] { return QueueArrived(sink, last) || !agent.Running(); });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few more scrapes of it
  const bool alive = agent.Running();
  EXPECT_TRUE(alive) << "answer " << answer.size() << " bytes, cap " << cap_kb << " kB (base " << base_kb << " kB)\n"
                     << agent.Log().substr(0, 4000);
  EXPECT_TRUE(arrived && QueueArrived(sink, last)) << agent.Log().substr(0, 4000);
  std::printf("answer %zu bytes, base %ld kB, cap %ld kB, peak %ld kB\n", answer.size(), base_kb, cap_kb,
              StatusKb(agent.Pid(), "VmPeak"));
  if (!alive) return;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
