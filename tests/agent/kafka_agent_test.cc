// The Kafka metrics receiver in the agent, against librdkafka's mock
// cluster on loopback (three brokers, a topic with messages): the broker
// and topic scrapers' points reach an OTLP sink through otlp_http, with the
// cluster's ID on the resource; the brokers go down (scrapes fail, the agent
// keeps running) and come back (points again).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/kafkamock.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// The last value of each "metric{attributes}" and the cluster IDs seen, from
// every accepted request from the index `from` on.
struct Seen {
  // Keyed as in "kafka.partition.current_offset{topic=orders,partition=1}", or by the bare metric
  // name when a point has no attributes.
  std::map<std::string, int64_t> points;
  std::set<std::string> cluster_ids;
};

// Parses the requests afresh on each call, so polling needs no state between calls. A body that
// doesn't parse is skipped, and a `from` at or past the end gives an empty Seen.
Seen Read(const e2e::OTLPSink& sink, size_t from = 0) {
  Seen out;
  std::vector<e2e::SinkRequest> reqs = sink.Accepted();
  for (size_t i = from; i < reqs.size(); ++i) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(reqs[i].body)) continue;
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& a : rm.resource().attributes()) {
        if (a.key() == "kafka.cluster.id") out.cluster_ids.insert(a.value().string_value());
      }
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // A metric that is neither gauge nor sum also lands in sum(), which is then an empty
          // default and adds no points.
          const auto& dps = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
          for (const auto& dp : dps) {
            std::string key = m.name();
            std::string attrs;
            for (const auto& a : dp.attributes()) {
              // Integer attributes are written in decimal, so a partition sent as the number 1
              // becomes "partition=1".
              std::string v = a.value().has_int_value() ? std::to_string(a.value().int_value())
                                                        : a.value().string_value();
              // Attributes keep the order in which they were sent: the lookups in the test need
              // topic before partition.
              attrs += (attrs.empty() ? "" : ",") + a.key() + "=" + v;
            }
            if (!attrs.empty()) key += "{" + attrs + "}";
            out.points[key] = dp.as_int();
          }
        }
      }
    }
  }
  return out;
}

TEST(KafkaAgentTest, MockClusterThroughTheAgent) {
  testservers::KafkaMock mock(3);
  mock.CreateTopic("orders", 3, 2);
  mock.CreateTopic("_schemas", 1, 1);
  // Five messages in partition 1 take the offsets 0 to 4: hence the oldest offset 0 and the
  // current offset 5 expected below.
  mock.Produce("orders", 1, 5);
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  fstest::TempDir tmp("agent_kafka");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  kafka_metrics:\n"
                           "    brokers: [\"" +
                               mock.Bootstraps() +
                               "\"]\n"
                               "    scrapers: [brokers, topics]\n"
                               "    collection_interval: 300ms\n"
                               "    initial_delay: 10ms\n"
                               "    protocol_version: 2.8.0\n"
                               "    resource_attributes:\n"
                               "      kafka.cluster.id: {enabled: true}\n" +
                               ExportToSink(sink.Base(), "kafka_metrics", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_KAFKA_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Wants a point from each of the two scrapers, since the first requests may carry only one's.
  auto complete = [](const Seen& s) {
    return s.points.count("kafka.brokers") != 0 &&
           s.points.count("kafka.partition.current_offset{topic=orders,partition=1}") != 0;
  };
  EXPECT_TRUE(Eventually([&] { return complete(Read(sink)); })) << agent.Log().substr(0, 4000);
  Seen seen = Read(sink);
  EXPECT_EQ(seen.points["kafka.brokers"], 3);
  EXPECT_EQ(seen.points["kafka.topic.partitions{topic=orders}"], 3);
  EXPECT_EQ(seen.points["kafka.partition.current_offset{topic=orders,partition=1}"], 5);
  EXPECT_EQ(seen.points["kafka.partition.oldest_offset{topic=orders,partition=1}"], 0);
  EXPECT_EQ(seen.points["kafka.partition.replicas{topic=orders,partition=0}"], 3);  // the mock: all brokers
  // Asked with count(), as [] would give 0 for a missing key and could not tell it from a point of
  // value 0.
  EXPECT_EQ(seen.points.count("kafka.topic.partitions{topic=_schemas}"), 0u);       // the default topic_match
  EXPECT_EQ(seen.cluster_ids.size(), 1u);
  EXPECT_NE(agent.Log().find("setting kafka protocol version"), std::string::npos);

  // Brokers down: scrapes fail and are logged; back up: points again.
  for (int32_t b = 1; b <= 3; ++b) mock.SetBrokerDown(b);
  // The brokers stay down until a failed scrape is in the log; brought back at once, they could be
  // up again before the next scrape, and the outage would go untested.
  EXPECT_TRUE(Eventually([&] { return agent.Log().find("Error scraping metrics") != std::string::npos; }))
      << agent.Log().substr(0, 4000);
  for (int32_t b = 1; b <= 3; ++b) mock.SetBrokerUp(b);
  // Two more on top of the first five make the current offset 7, a value no point from before the
  // outage can carry.
  mock.Produce("orders", 1, 2);
  // Requests up to here are left out of the reads that follow. One that already carried the 7 may
  // be among them, which does no harm: the following scrapes report it again.
  const size_t after = sink.Accepted().size();
  EXPECT_TRUE(Eventually([&] {
    Seen s = Read(sink, after);
    auto it = s.points.find("kafka.partition.current_offset{topic=orders,partition=1}");
    return it != s.points.end() && it->second == 7;
  })) << agent.Log().substr(0, 4000);
  // Checked before the signal, so that an exit during the outage isn't taken for the one asked
  // for.
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
