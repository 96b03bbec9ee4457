/*
 * Decodes answers held as fixtures or written inline and checks the records that come out, along
 * with the text of the errors for malformed input. The first two tests read fixture files by shape
 * and name, so their expected values must change together with those files. The others build small
 * JSON documents to pin down nulls, wrong types, escapes and broken structure. An Error tests true
 * when decoding failed, which is why success is written as ASSERT_FALSE.
 */
#include "receiver/elasticsearchreceiver/internal/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/elasticsearchreceiver/fixture_test.h"

namespace quarnel::elasticsearchreceiver::model {
namespace {

using testing::ReadFixture;

// Runs one set of expectations over three server generations, so the fixtures must agree on
// everything except the fields whose expectation depends on shape.
TEST(ElasticsearchModelTest, NodeStatisticsOfEachShape) {
  for (std::string shape : {"7.8", "7.13", "8"}) {
    SCOPED_TRACE(shape);
    NodeStats s;
    ASSERT_FALSE(Decode(ReadFixture(shape, "node_stats.json"), s));
    EXPECT_EQ(s.cluster_name, "quarnel-es");
    // An assertion rather than an expectation, because the lines below index into nodes and would
    // read past the end of a shorter list.
    ASSERT_EQ(s.nodes.size(), 3u);
    EXPECT_EQ(s.nodes[0].first, "n1-Ydx8aQUa3bT7k_Ah4Rw");
    const NodeStatsNodesInfo& n = s.nodes[0].second;
    EXPECT_EQ(n.name, "es-hot-1");
    EXPECT_EQ(n.process.cpu.percent, 37);
    // The -1 must survive decoding as a negative number, which is one reason the record's fields
    // are signed.
    EXPECT_EQ(n.indices.store.reserved_in_bytes, -1);
    EXPECT_EQ(n.jvm.mem.heap_used_percent, 50);
    ASSERT_EQ(n.thread_pool.size(), 3u);
    // Position matters here: thread pools are a list of pairs in document order, so looking one up
    // by index relies on the fixture's order.
    EXPECT_EQ(n.thread_pool[0].first, "search");
    EXPECT_EQ(n.thread_pool[0].second.threads, 8);
    EXPECT_EQ(n.thread_pool[0].second.active, 3);
    ASSERT_EQ(n.breakers.size(), 3u);
    EXPECT_EQ(n.breakers[1].first, "fielddata");
    EXPECT_DOUBLE_EQ(n.breakers[1].second.overhead, 1.03);
    EXPECT_EQ(n.breakers[1].second.limit_size, "1gb");
    EXPECT_EQ(n.ingest.pipelines.size(), 2u);
    // The load averages are the only fractions of the fixtures.
    EXPECT_EQ(n.os.cpu.load_average.one_minute - static_cast<int64_t>(n.os.cpu.load_average.one_minute), 0.25);
    EXPECT_TRUE(n.fs.io_stats.has_value());
    EXPECT_FALSE(s.nodes[2].second.fs.io_stats.has_value());  // absent, not zeros
    // In the 7.8 shape the limit reads as zero, while the later shapes must give a non-zero one.
    EXPECT_EQ(n.indexing_pressure.memory.limit_in_bytes != 0, shape != "7.8");
    EXPECT_EQ(n.discovery.cluster_state_update.size(), shape == "7.8" ? 0u : 3u);
  }
}

TEST(ElasticsearchModelTest, OtherAnswers) {
  ClusterMetadataResponse root;
  ASSERT_FALSE(Decode(ReadFixture("7.13", "root.json"), root));
  EXPECT_EQ(root.cluster_uuid, "q1uCluStEr-uuid-0001");
  EXPECT_EQ(root.version.number, "7.13.4");
  Nodes nodes;
  ASSERT_FALSE(Decode(ReadFixture("8", "nodes.json"), nodes));
  ASSERT_EQ(nodes.nodes.size(), 3u);
  EXPECT_EQ(nodes.nodes[2].second.version, "8.11.1");
  ClusterHealth health;
  ASSERT_FALSE(Decode(ReadFixture("8", "health.json"), health));
  EXPECT_EQ(health.status, "yellow");
  ClusterStats stats;
  ASSERT_FALSE(Decode(ReadFixture("8", "cluster_stats.json"), stats));
  EXPECT_NE(stats.nodes.jvm.mem.heap_used_in_bytes, 0);
  // The index list reads an entry again on each access, so the checks on it below exercise that
  // second reading as well as Decode itself.
  IndexStats index;
  ASSERT_FALSE(Decode(ReadFixture("8", "index_stats.json"), index));
  EXPECT_NE(index.all.total.docs.count, 0);
  ASSERT_EQ(index.indices.size(), 2u);
  EXPECT_EQ(index.indices[1].first, ".kibana_1");
  MasterNodeResponse master;
  ASSERT_FALSE(Decode(ReadFixture("8", "master_node.json"), master));
  EXPECT_EQ(master.master_node, "n1-Ydx8aQUa3bT7k_Ah4Rw");
}

// Null reads as absent, also for a whole index; a value of the wrong type
// fails with its path.
TEST(ElasticsearchModelTest, NullsAndWrongTypes) {
  // Both entries must be counted: "a" is null and "b" is empty, yet each keeps its place in the
  // list and reads as zeros.
  IndexStats index;
  ASSERT_FALSE(Decode(R"({"_all": {"total": {"docs": {"count": null}}}, "indices": {"a": null, "b": {}}})", index));
  ASSERT_EQ(index.indices.size(), 2u);
  EXPECT_EQ(index.indices[0].second.total.docs.count, 0);
  // Each pair holds a body and a piece of the expected message. 18446744073709551615 is 2^64 - 1,
  // beyond the signed 64-bit range, and 1.5 is not an integer, so both fail at the path of count.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"nodes": {"x": {"jvm": {"mem": {"heap_used_in_bytes": "12"}}}}})",
       "at \"nodes.x.jvm.mem.heap_used_in_bytes\""},
      {R"({"nodes": {"x": {"thread_pool": []}}})", "at \"nodes.x.thread_pool\""},
      {R"({"nodes": {"x": {"indices": {"docs": {"count": 1.5}}}}})", "at \"nodes.x.indices.docs.count\""},
      {R"({"nodes": {"x": {"indices": {"docs": {"count": 18446744073709551615}}}}})",
       "at \"nodes.x.indices.docs.count\""},
      {R"({"nodes": {"x": {"name": 3}}})", "at \"nodes.x.name\""},
      {R"([1, 2])", "not a JSON object"},
      {R"({"nodes": )", "invalid node stats response"},
      {"", "invalid node stats response"},
  };
  for (auto [json, want] : bad) {
    SCOPED_TRACE(json);
    NodeStats s;
    Error err = Decode(json, s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    // The prefix naming the kind of answer is required in every case, including those whose wanted
    // text is only a path.
    EXPECT_NE(err.Message().find("invalid node stats response"), std::string::npos) << err.Message();
  }
}

// The index statistics are read piece by piece: names with escapes, a
// null entry, white space anywhere JSON allows it, and every fault of the
// structure or of a value refuse the answer as a whole.
TEST(ElasticsearchModelTest, IndexStatsReadPieceByPiece) {
  IndexStats index;
  // "_all" comes after "indices" here, so the decoder may not depend on their order. The name
  // "{}[]" checks that brackets inside a string are not taken for structure.
  ASSERT_FALSE(
      Decode(" {\"_shards\" : {\"total\": 2}, \"indices\" : { \"a\\u00e9\\\"b\" : {\"total\":{\"docs\":"
             "{\"count\":7}}} ,\n\"c\":null, \"{}[]\": {\"primaries\": {\"docs\": {\"count\": 3}}}},"
             "\"_all\": {\"total\": {\"docs\": {\"deleted\": 4}}} }\n",
             index));
  EXPECT_EQ(index.all.total.docs.deleted, 4);
  ASSERT_EQ(index.indices.size(), 3u);
  EXPECT_EQ(index.indices[0].first, "a\xc3\xa9\"b");
  EXPECT_EQ(index.indices[0].second.total.docs.count, 7);
  EXPECT_EQ(index.indices[1].first, "c");
  EXPECT_EQ(index.indices[1].second.total.docs.count, 0);
  EXPECT_EQ(index.indices[2].first, "{}[]");
  EXPECT_EQ(index.indices[2].second.primaries.docs.count, 3);
  std::vector<std::string> names;
  // Dereferencing the iterator yields a temporary pair, which the reference binding keeps alive
  // for one pass only; the name is therefore copied into the vector.
  for (const auto& [name, info] : index.indices) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a\xc3\xa9\"b", "c", "{}[]"}));

  // The cases cover wrong value types with their paths, a number with a leading zero, a broken
  // literal in the unused "_shards", missing separators, trailing text, truncation and a byte that
  // is not valid UTF-8.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"indices": {"a": {"total": {"docs": {"count": "7"}}}}})", "at \"indices.a.total.docs.count\""},
      {R"({"indices": []})", "at \"indices\""},
      {R"({"_all": {"total": []}})", "at \"_all.total\""},
      {R"({"indices": {"a": {"total": {"docs": {"count": 01}}}}})", "invalid index stats response"},
      {R"({"_shards": {"total": tru}, "indices": {}})", "invalid index stats response"},
      {R"({"indices": {"a": {}} "b": {}})", "invalid index stats response"},
      {R"({"indices": {"a" {}}})", "invalid index stats response"},
      {R"({"indices": {"a": {}}} trailing)", "invalid index stats response"},
      {R"({"indices": {"a": {})", "invalid index stats response"},
      {"{\"indices\": {\"\xff\": {}}}", "invalid index stats response"},
      {R"([{"indices": {}}])", "not a JSON object"},
      {"", "invalid index stats response"},
  };
  for (auto [json, want] : bad) {
    SCOPED_TRACE(json);
    // A fresh record for each case, since one left behind by a failed decoding may be partly
    // filled.
    IndexStats s;
    Error err = Decode(json, s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace quarnel::elasticsearchreceiver::model
