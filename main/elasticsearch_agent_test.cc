// The Elasticsearch receiver of the program against a loopback double of a
// node (the 8.x answers of the receiver's fixtures): the points of every
// node, of the cluster and of each index reach the exporter's peer under
// their resources, and the program stops cleanly.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "receiver/elasticsearchreceiver/fixture_test.h"
#include "tests/e2e/metrics_sink.h"

namespace quarnel::agenttest {
namespace {

// Runs the built agent as a child process that scrapes a fake node and exports to a sink inside
// the test. Node and sink come first, because their addresses are written into the agent's
// configuration. The test then polls the sink until seven expected resources are there, and only
// after that looks at metric names and values under some of them. A SIGTERM and an exit status of
// 0 end the run.
TEST(ElasticsearchAgentTest, NodesClusterAndIndicesReachTheExporter) {
  quarnel::fstest::TempDir tmp("elasticsearch_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  elasticsearchreceiver::testing::FakeNode node("8");
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the agent is started on it.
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
  const e2e::Attributes cluster = {{"elasticsearch.cluster.name", "quarnel-es"}};
  // Takes its argument by value and adds the cluster name to that copy, so node_of("es-hot-1")
  // yields three attributes: node name, version and cluster name.
  auto with = [&](e2e::Attributes more) {
    more.insert(cluster.begin(), cluster.end());
    return more;
  };
  auto node_of = [&](const std::string& name) {
    return with({{"elasticsearch.node.name", name}, {"elasticsearch.node.version", "8.11.1"}});
  };
  // The order matters: the checks below pick es-hot-1 as 0, the bare cluster as 3 and
  // logs-2026.12.29 as 5.
  const std::vector<e2e::Attributes> resources = {
      node_of("es-hot-1"),
      node_of("es-hot-2"),
      node_of("es-warm-1"),
      cluster,
      with({{"elasticsearch.index.name", "_all"}}),
      with({{"elasticsearch.index.name", "logs-2026.12.29"}}),
      with({{"elasticsearch.index.name", ".kibana_1"}}),
  };
  // Compares whole attribute sets: a resource with one attribute too many or too few doesn't count
  // as arrived, while further resources in the sink are ignored.
  auto all_arrived = [&] {
    const std::vector<e2e::Attributes> seen = sink.Resources();
    return std::all_of(resources.begin(), resources.end(),
                       [&](const e2e::Attributes& r) { return std::find(seen.begin(), seen.end(), r) != seen.end(); });
  };
  // An agent that exits also ends the wait, so a failed start shows at once. The arrival check is
  // therefore repeated on the next line, with the log as its message.
  ASSERT_TRUE(Eventually([&] { return all_arrived() || !agent.Running(); }));
  ASSERT_TRUE(all_arrived()) << agent.Log().substr(0, 4000);
  EXPECT_TRUE(sink.Names(resources[0]).count("jvm.memory.heap.used"));
  EXPECT_TRUE(sink.Names(resources[0]).count("elasticsearch.node.thread_pool.threads"));
  EXPECT_TRUE(sink.Names(resources[3]).count("elasticsearch.cluster.shards"));
  EXPECT_TRUE(sink.Names(resources[5]).count("elasticsearch.index.documents"));
  // Health is one point per status, with 1 for the current one: here yellow is 1, green and red
  // are 0.
  for (const auto& [status, value] : std::map<std::string, double>{{"green", 0}, {"yellow", 1}, {"red", 0}}) {
    EXPECT_EQ(sink.Last("elasticsearch.cluster.health", {{"status", status}}), value) << status;
  }
  // Ruling out an earlier exit first ties the status from Wait to the signal.
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
