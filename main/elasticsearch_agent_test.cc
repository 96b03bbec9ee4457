// The Elasticsearch receiver of the program against a loopback double of a
// node (the 8.x answers of the receiver's fixtures): the points of every
// node, of the cluster and of each index reach the exporter's peer under
// their resources, and the program stops cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "receiver/elasticsearchreceiver/fixture_test.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// The exporter's peer: per resource (its attributes written "k=v;..."), the
// names of the metrics that arrived and the value of the health points.
class ResourceSink {
 public:
  ResourceSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  std::map<std::string, std::set<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::map<std::string, int64_t> Health() {
    std::lock_guard lock(mu_);
    return health_;
  }

 private:
  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      std::map<std::string, std::string> attrs;
      for (const auto& kv : rm.resource().attributes()) attrs[kv.key()] = kv.value().string_value();
      std::string key;
      for (const auto& [k, v] : attrs) key += k + "=" + v + ";";
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          seen_[key].insert(m.name());
          if (m.name() != "elasticsearch.cluster.health") continue;
          for (const auto& p : m.sum().data_points()) {
            for (const auto& kv : p.attributes()) health_[kv.value().string_value()] = p.as_int();
          }
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::set<std::string>> seen_;
  std::map<std::string, int64_t> health_;
  e2e::OTLPSink sink_;
};

TEST(ElasticsearchAgentTest, NodesClusterAndIndicesReachTheExporter) {
  quarnel::fstest::TempDir tmp("elasticsearch_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  elasticsearchreceiver::testing::FakeNode node("8");
  ResourceSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  elasticsearch:\n"
                           "    endpoint: " +
                               node.Endpoint() +
                               "\n"
                               "    collection_interval: 1s\n"
                               "    initial_delay: 0s\n"
                               "exporters:\n"
                               "  otlp_http:\n"
                               "    endpoint: " +
                               sink.Base() +
                               "\n"
                               "service:\n"
                               "  telemetry:\n"
                               "    metrics:\n"
                               "      level: none\n"
                               "  pipelines:\n"
                               "    metrics:\n"
                               "      receivers: [elasticsearch]\n"
                               "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_ES_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string cluster = "elasticsearch.cluster.name=quarnel-es;";
  const std::vector<std::string> resources = {
      cluster + "elasticsearch.node.name=es-hot-1;elasticsearch.node.version=8.11.1;",
      cluster + "elasticsearch.node.name=es-hot-2;elasticsearch.node.version=8.11.1;",
      cluster + "elasticsearch.node.name=es-warm-1;elasticsearch.node.version=8.11.1;",
      cluster,
      cluster + "elasticsearch.index.name=_all;",
      cluster + "elasticsearch.index.name=logs-2026.12.29;",
      cluster + "elasticsearch.index.name=.kibana_1;",
  };
  auto all_arrived = [&] {
    std::map<std::string, std::set<std::string>> seen = sink.Seen();
    for (const std::string& r : resources) {
      if (!seen.count(r)) return false;
    }
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_arrived() && agent.Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(all_arrived()) << agent.Log().substr(0, 4000);
  std::map<std::string, std::set<std::string>> seen = sink.Seen();
  EXPECT_TRUE(seen[resources[0]].count("jvm.memory.heap.used"));
  EXPECT_TRUE(seen[resources[0]].count("elasticsearch.node.thread_pool.threads"));
  EXPECT_TRUE(seen[resources[3]].count("elasticsearch.cluster.shards"));
  EXPECT_TRUE(seen[resources[5]].count("elasticsearch.index.documents"));
  EXPECT_EQ(sink.Health(), (std::map<std::string, int64_t>{{"green", 0}, {"yellow", 1}, {"red", 0}}));
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
