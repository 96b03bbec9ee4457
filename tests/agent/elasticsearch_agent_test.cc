// The Elasticsearch receiver of the program against a loopback double of a
// node (the 8.x answers of the receiver's fixtures): the points of every
// node, of the cluster and of each index reach the exporter's peer under
// their resources, and the program stops cleanly. And a large index
// statistics answer scraped under an address-space cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "receiver/elasticsearchreceiver/fixture_test.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/metrics_sink.h"

namespace quarnel::agenttest {
namespace {

TEST(ElasticsearchAgentTest, NodesClusterAndIndicesReachTheExporter) {
  quarnel::fstest::TempDir tmp("elasticsearch_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  elasticsearchreceiver::testing::FakeNode node("8");
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  elasticsearch:\n"
                           "    endpoint: " +
                               node.Endpoint() +
                               "\n"
                               "    collection_interval: 1s\n"
                               "    initial_delay: 0s\n" +
                               ExportToSink(sink.Base(), "elasticsearch", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_ES_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const e2e::Attributes cluster = {{"elasticsearch.cluster.name", "quarnel-es"}};
  auto with = [&](e2e::Attributes more) {
    more.insert(cluster.begin(), cluster.end());
    return more;
  };
  auto node_of = [&](const std::string& name) {
    return with({{"elasticsearch.node.name", name}, {"elasticsearch.node.version", "8.11.1"}});
  };
  const std::vector<e2e::Attributes> resources = {
      node_of("es-hot-1"),
      node_of("es-hot-2"),
      node_of("es-warm-1"),
      cluster,
      with({{"elasticsearch.index.name", "_all"}}),
      with({{"elasticsearch.index.name", "logs-2026.12.29"}}),
      with({{"elasticsearch.index.name", ".kibana_1"}}),
  };
  auto all_arrived = [&] {
    const std::vector<e2e::Attributes> seen = sink.Resources();
    return std::all_of(resources.begin(), resources.end(),
                       [&](const e2e::Attributes& r) { return std::find(seen.begin(), seen.end(), r) != seen.end(); });
  };
  ASSERT_TRUE(Eventually([&] { return all_arrived() || !agent.Running(); }));
  ASSERT_TRUE(all_arrived()) << agent.Log().substr(0, 4000);
  EXPECT_TRUE(sink.Names(resources[0]).count("jvm.memory.heap.used"));
  EXPECT_TRUE(sink.Names(resources[0]).count("elasticsearch.node.thread_pool.threads"));
  EXPECT_TRUE(sink.Names(resources[3]).count("elasticsearch.cluster.shards"));
  EXPECT_TRUE(sink.Names(resources[5]).count("elasticsearch.index.documents"));
  for (const auto& [status, value] : std::map<std::string, double>{{"green", 0}, {"yellow", 1}, {"red", 0}}) {
    EXPECT_EQ(sink.Last("elasticsearch.cluster.health", {{"status", status}}), value) << status;
  }
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// The index-level statistics of one side (primaries or total) of an index
// entry, every key the answer carries filled: about 1.2 KB.
std::string IndexSide(int i) {
  const std::string n = std::to_string(i);
  std::string out = "{";
  const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
      {"docs", {"count", "deleted"}},
      {"shard_stats", {"total_count"}},
      {"store", {"size_in_bytes", "total_data_set_size_in_bytes", "reserved_in_bytes"}},
      {"indexing",
       {"index_total", "index_time_in_millis", "index_current", "index_failed", "delete_total", "delete_time_in_millis",
        "delete_current", "noop_update_total", "throttle_time_in_millis"}},
      {"get",
       {"total", "time_in_millis", "exists_total", "exists_time_in_millis", "missing_total", "missing_time_in_millis",
        "current"}},
      {"search",
       {"open_contexts", "query_total", "query_time_in_millis", "query_current", "fetch_total", "fetch_time_in_millis",
        "fetch_current", "scroll_total", "scroll_time_in_millis", "scroll_current", "suggest_total",
        "suggest_time_in_millis", "suggest_current"}},
      {"merges",
       {"current", "current_docs", "current_size_in_bytes", "total", "total_time_in_millis", "total_docs",
        "total_size_in_bytes"}},
      {"refresh", {"total", "total_time_in_millis", "external_total", "listeners"}},
      {"flush", {"total", "periodic", "total_time_in_millis"}},
      {"warmer", {"current", "total", "total_time_in_millis"}},
      {"query_cache",
       {"memory_size_in_bytes", "total_count", "hit_count", "miss_count", "cache_size", "cache_count", "evictions"}},
      {"fielddata", {"memory_size_in_bytes", "evictions"}},
      {"segments",
       {"count", "memory_in_bytes", "terms_memory_in_bytes", "doc_values_memory_in_bytes",
        "index_writer_memory_in_bytes", "fixed_bit_set_memory_in_bytes"}},
      {"translog", {"operations", "size_in_bytes", "uncommitted_operations", "uncommitted_size_in_bytes"}},
      {"request_cache", {"memory_size_in_bytes", "evictions", "hit_count", "miss_count"}},
  };
  for (const auto& [group, keys] : groups) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(group) + "\":{";
    for (size_t k = 0; k < keys.size(); ++k) out += (k ? ",\"" : "\"") + std::string(keys[k]) + "\":" + n;
    out += "}";
  }
  return out + "}";
}

std::string IndexStatsAnswer(int indices) {
  std::string out = R"({"_shards":{"total":2,"successful":2,"failed":0},"_all":{"primaries":)" + IndexSide(1) +
                    ",\"total\":" + IndexSide(2) + "},\"indices\":{";
  for (int i = 0; i < indices; ++i) {
    out += (i ? ",\"" : "\"") + std::string("logs-") + std::to_string(i) +
           "\":{\"uuid\":\"x\",\"primaries\":" + IndexSide(i) + ",\"total\":" + IndexSide(2 * i) + "}";
  }
  return out + "}}";
}

bool IndexArrived(const e2e::MetricsSink& sink, const std::string& index) {
  for (const e2e::Attributes& r : sink.Resources()) {
    auto it = r.find("elasticsearch.index.name");
    if (it != r.end() && it->second == index) return true;
  }
  return false;
}

std::string EsLargeConfig(const std::string& endpoint, const std::string& sink, const std::string& interval) {
  return "receivers:\n"
         "  elasticsearch:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "    nodes: []\n"
         "    skip_cluster_metrics: true\n"
         "    collection_interval: " +
         interval +
         "\n"
         "    initial_delay: 0s\n" +
         ExportToSink(sink, "elasticsearch", {"metrics"});
}

// A large index statistics answer (about 30 MB, 8,000 indices) scraped by
// the program under an address-space cap of its size with a small answer
// and 10 times the answer: the answer is decoded piece by piece and its
// indices' metrics handed on in parts of a bounded number of indices, so
// the scrape succeeds and the program stays up. (Measured: the program's
// address space grows by about 5.5 times the answer over such a scrape, the
// decoding and the malloc arenas of the threads that build and export the
// parts most of it; with the batch of 53 points an index built whole, by
// about 7 times, and with the answer parsed whole into records by about 39
// times, under which the program ended on std::bad_alloc under a cap of 20
// times.)
TEST(ElasticsearchAgentTest, ALargeIndexStatsAnswerIsScrapedUnderAnAddressSpaceCap) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow: no address-space cap fits";
#endif
  quarnel::fstest::TempDir tmp("elasticsearch_agent_large");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  constexpr int kIndices = 8000;
  const std::string path = "/_all/_stats/_all";
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());

  long base_kb = -1;
  {
    elasticsearchreceiver::testing::FakeNode node("8");
    node.Override(path,
                  {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = IndexStatsAnswer(10)});
    std::ofstream(dir / "small.yaml") << EsLargeConfig(node.Endpoint(), sink.Base(), "1s");
    base_kb = UncappedPeakKb(dir / "small.yaml", "QUARNEL_ES_AGENT_TEST=1", dir / "small.log",
                             [&] { return IndexArrived(sink, "logs-9"); });
  }
  ASSERT_GT(base_kb, 0);

  const std::string answer = IndexStatsAnswer(kIndices);
  const long cap_kb = base_kb + static_cast<long>(answer.size() * 10 / 1024);
  elasticsearchreceiver::testing::FakeNode node("8");
  node.Override(path, {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = answer});
  // One scrape of the large answer in the test's time: no second batch built
  // while the first is exported.
  std::ofstream(dir / "large.yaml") << EsLargeConfig(node.Endpoint(), sink.Base(), "1m");
  const std::string last = "logs-" + std::to_string(kIndices - 1);
  Background agent({"/bin/sh", "-c",
                    "ulimit -v " + std::to_string(cap_kb) + " && exec " + AGENT_BIN +
                        " --config=file:" + (dir / "large.yaml").string()},
                   "QUARNEL_ES_AGENT_TEST=1", dir / "large.log");
  ASSERT_TRUE(agent.Started());
  // Decoding and exporting 30 MB takes seconds, many more on a machine the
  // whole suite loads: a longer wait than Eventually's.
  bool arrived = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !(arrived = IndexArrived(sink, last)) && agent.Running() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool alive = agent.Running();
  EXPECT_TRUE(alive) << "answer " << answer.size() << " bytes, cap " << cap_kb << " kB (base " << base_kb << " kB)\n"
                     << agent.Log().substr(0, 4000);
  EXPECT_TRUE(arrived && IndexArrived(sink, last)) << agent.Log().substr(0, 4000);
  std::printf("answer %zu bytes, base %ld kB, cap %ld kB, peak %ld kB\n", answer.size(), base_kb, cap_kb,
              StatusKb(agent.Pid(), "VmPeak"));
  if (!alive) return;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
