/*
 * Runs the scraper against a FakeNode that answers with recorded fixtures, and compares the
 * emitted batch with values read straight from those same fixtures. Configure turns the node's
 * endpoint and some YAML into a validated Config, Started builds and starts a scraper from it, and
 * Flatten makes the batch comparable by point key, while Doc reads the expected numbers by JSON
 * pointer. Overrides on the node replace single answers, so that one step fails or many indices
 * come back while the rest stays as recorded. Entries are addressed by position: with the
 * fixtures' full answers the three nodes come first, then the cluster, then "_all" and the two
 * indices. The last two tests build what they run by hand, one through the factory and one to
 * interrupt a start.
 */
#include "receiver/elasticsearchreceiver/scraper.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/elasticsearchreceiver/factory.h"
#include "receiver/elasticsearchreceiver/fixture_test.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tmetric/testing/flatten.h"

namespace quarnel::elasticsearchreceiver {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::ReadFixture;

using Entry = tmetric::testing::FlatEntry;

// The batch's entries, each under the receiver's scope and no schema.
std::vector<Entry> Flatten(const tmetric::Metrics& md) {
  // The checks are EXPECTs because gtest's ASSERT macros only work in functions returning void. A
  // wrong scope is therefore reported once per entry and the entries are still returned to the
  // caller.
  std::vector<Entry> out = tmetric::testing::Flatten(md);
  for (const Entry& e : out) {
    EXPECT_EQ(e.schema_url, "");
    EXPECT_EQ(e.scope_name, "quarnel/receiver/elasticsearchreceiver");
    // The version is the build version that Started sets. A test that builds its scraper or
    // receiver another way and flattens the batch has to set the same build version, as the
    // receiver test below does.
    EXPECT_EQ(e.scope_version, "9.9.9-test");
  }
  return out;
}

// The configuration with the endpoint of node and the YAML's keys; every
// metric and resource attribute on when all_on.
Config Configure(const FakeNode& node, std::string yaml, bool all_on) {
  // The text is put together in a fixed order: endpoint, the all_on block, then the caller's YAML.
  // The caller's keys are thus top-level keys and must start at column zero; with all_on they must
  // not name `metrics` or `resource_attributes` again, since those keys are already in the text.
  std::string text = "endpoint: " + node.Endpoint() + "\n";
  if (all_on) {
    text += "resource_attributes: {elasticsearch.cluster.uuid: {enabled: true}}\nmetrics:\n";
    // The metric names come from the fields of MetricsConfig, not from a list kept here, so a
    // metric added there is switched on in the all_on tests without a change to this function.
    // Each line is indented by two spaces to fall under `metrics:`.
    for (const auto& f : cfgmap::FieldsOf<metadata::MetricsConfig>()) text += "  " + f.name + ": {enabled: true}\n";
  }
  text += yaml;
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(text);
  Error err = conf.Unmarshal(&cfg);
  // Validation runs only on a configuration that was decoded, so the message reported below
  // belongs to the first of the two steps that failed.
  if (!err) err = cfgmap::Validate(cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// Start sends the root request once before any scrape, so the node's list of paths begins with one
// "/" that belongs to the start. Start is expected to succeed even when nothing listens on the
// endpoint; NodeDown relies on that to get a scraper whose first scrape fails.
std::unique_ptr<ElasticsearchScraper> Started(const Config& cfg, Logger logger = Logger()) {
  scraper::Settings set;
  set.telemetry.logger = std::move(logger);
  set.build_info.version = "9.9.9-test";
  auto s = std::make_unique<ElasticsearchScraper>(set, cfg);
  Error err = s->Start(Context::Background(), nullptr);
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// An error of another kind gives -1, which no expected count equals, so comparing with this result
// checks the error's type and its number in one step.
int64_t FailedCount(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

// The value at a JSON pointer of a fixture.
class Doc {
 public:
  // Malformed JSON makes value() throw, which ends the test at the fixture instead of at some
  // later comparison.
  explicit Doc(std::string text) : text_(std::move(text)) { root_ = parser_.parse(text_).value(); }
  // Integers are converted to double as well, which lets one function serve counters, byte sizes
  // and load averages, and matches the double values in an entry's points. A pointer that leads
  // nowhere fails the test and is named in the message, so a typing error in a table does not pass
  // as a zero.
  double At(std::string_view pointer) const {
    simdjson::dom::element e;
    EXPECT_EQ(root_.at_pointer(pointer).get(e), simdjson::SUCCESS) << pointer;
    double d = 0;
    EXPECT_EQ(e.get(d), simdjson::SUCCESS) << pointer;
    return d;
  }
  // Unlike At, a missing object is not a failure here but an empty list. Loops over the keys then
  // do nothing for a section the fixture lacks, and NodePoints can ask whether the cluster state
  // updates are there at all. The keys are copied into strings because simdjson hands out views
  // into the parser's memory.
  std::vector<std::string> Keys(std::string_view pointer) const {
    std::vector<std::string> out;
    simdjson::dom::object o;
    if (root_.at_pointer(pointer).get(o) != simdjson::SUCCESS) return out;
    for (auto [k, v] : o) out.emplace_back(k);
    return out;
  }

 private:
  std::string text_;
  simdjson::dom::parser parser_;
  // The element is only a reference into the document that parser_ owns. It is valid as long as
  // the parser lives and has not parsed anything else, which is why both are members and the text
  // is parsed once, in the constructor.
  simdjson::dom::element root_;
};

// Each node's points against its statistics, in every shape.
TEST(ElasticsearchScraperTest, NodePoints) {
  // The ids and names run in parallel with the first three entries of the batch: entry i must be
  // the node ids[i], named names[i]. The ids are the keys below "/nodes" in node_stats.json, so
  // they also form the base of every pointer used for that node.
  const std::vector<std::string> ids = {"n1-Ydx8aQUa3bT7k_Ah4Rw", "n2-p0ZbRkWuS6mQ3rXq9Vw", "n3-Hk2wLzY1TDeI5oPc8Qg"};
  const std::vector<std::string> names = {"es-hot-1", "es-hot-2", "es-warm-1"};
  // The flags say what a shape's node statistics are expected to contain beyond the common part.
  // For 7.8 all three are false, so the data set size, the indexing pressure limit and the state
  // update points must be absent, not zero.
  const struct {
    std::string shape, version;
    bool data_set, pressure_limit, state_updates;
  } shapes[] = {
      {"7.8", "7.8.1", false, false, false}, {"7.13", "7.13.4", true, true, true}, {"8", "8.11.1", true, true, true}};
  // Point key, then the pointer below the node's statistics.
  const std::pair<std::string, std::string> direct[] = {
      {"elasticsearch.node.cache.memory.usage{cache_name=fielddata}", "/indices/fielddata/memory_size_in_bytes"},
      {"elasticsearch.node.cache.memory.usage{cache_name=query}", "/indices/query_cache/memory_size_in_bytes"},
      {"elasticsearch.node.cache.evictions{cache_name=fielddata}", "/indices/fielddata/evictions"},
      {"elasticsearch.node.cache.evictions{cache_name=query}", "/indices/query_cache/evictions"},
      {"elasticsearch.node.cache.count{type=hit}", "/indices/query_cache/hit_count"},
      {"elasticsearch.node.cache.count{type=miss}", "/indices/query_cache/miss_count"},
      {"elasticsearch.node.cache.size", "/indices/query_cache/memory_size_in_bytes"},
      {"elasticsearch.node.fs.disk.available", "/fs/total/available_in_bytes"},
      {"elasticsearch.node.fs.disk.free", "/fs/total/free_in_bytes"},
      {"elasticsearch.node.fs.disk.total", "/fs/total/total_in_bytes"},
      {"elasticsearch.node.cluster.io{direction=received}", "/transport/rx_size_in_bytes"},
      {"elasticsearch.node.cluster.io{direction=sent}", "/transport/tx_size_in_bytes"},
      {"elasticsearch.node.cluster.connections", "/transport/server_open"},
      {"elasticsearch.node.http.connections", "/http/current_open"},
      {"elasticsearch.node.operations.current{operation=query}", "/indices/search/query_current"},
      {"elasticsearch.node.operations.completed{operation=index}", "/indices/indexing/index_total"},
      {"elasticsearch.node.operations.completed{operation=delete}", "/indices/indexing/delete_total"},
      {"elasticsearch.node.operations.completed{operation=get}", "/indices/get/total"},
      {"elasticsearch.node.operations.completed{operation=query}", "/indices/search/query_total"},
      {"elasticsearch.node.operations.completed{operation=fetch}", "/indices/search/fetch_total"},
      {"elasticsearch.node.operations.completed{operation=scroll}", "/indices/search/scroll_total"},
      {"elasticsearch.node.operations.completed{operation=suggest}", "/indices/search/suggest_total"},
      {"elasticsearch.node.operations.completed{operation=merge}", "/indices/merges/total"},
      {"elasticsearch.node.operations.completed{operation=refresh}", "/indices/refresh/total"},
      {"elasticsearch.node.operations.completed{operation=flush}", "/indices/flush/total"},
      {"elasticsearch.node.operations.completed{operation=warmer}", "/indices/warmer/total"},
      {"elasticsearch.node.operations.time{operation=index}", "/indices/indexing/index_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=delete}", "/indices/indexing/delete_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=get}", "/indices/get/time_in_millis"},
      {"elasticsearch.node.operations.time{operation=query}", "/indices/search/query_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=fetch}", "/indices/search/fetch_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=scroll}", "/indices/search/scroll_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=suggest}", "/indices/search/suggest_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=merge}", "/indices/merges/total_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=refresh}", "/indices/refresh/total_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=flush}", "/indices/flush/total_time_in_millis"},
      {"elasticsearch.node.operations.time{operation=warmer}", "/indices/warmer/total_time_in_millis"},
      {"elasticsearch.node.operations.get.completed{result=hit}", "/indices/get/exists_total"},
      {"elasticsearch.node.operations.get.completed{result=miss}", "/indices/get/missing_total"},
      {"elasticsearch.node.operations.get.time{result=hit}", "/indices/get/exists_time_in_millis"},
      {"elasticsearch.node.operations.get.time{result=miss}", "/indices/get/missing_time_in_millis"},
      {"elasticsearch.node.shards.size", "/indices/store/size_in_bytes"},
      {"elasticsearch.node.shards.reserved.size", "/indices/store/reserved_in_bytes"},
      {"elasticsearch.node.documents{state=active}", "/indices/docs/count"},
      {"elasticsearch.node.documents{state=deleted}", "/indices/docs/deleted"},
      {"elasticsearch.node.open_files", "/process/open_file_descriptors"},
      {"elasticsearch.node.translog.operations", "/indices/translog/operations"},
      {"elasticsearch.node.translog.size", "/indices/translog/size_in_bytes"},
      {"elasticsearch.node.translog.uncommitted.size", "/indices/translog/uncommitted_size_in_bytes"},
      {"elasticsearch.os.cpu.usage", "/os/cpu/percent"},
      {"elasticsearch.os.cpu.load_avg.1m", "/os/cpu/load_average/1m"},
      {"elasticsearch.os.cpu.load_avg.5m", "/os/cpu/load_average/5m"},
      {"elasticsearch.os.cpu.load_avg.15m", "/os/cpu/load_average/15m"},
      {"elasticsearch.process.memory.virtual", "/process/mem/total_virtual_in_bytes"},
      {"elasticsearch.os.memory{state=used}", "/os/mem/used_in_bytes"},
      {"elasticsearch.os.memory{state=free}", "/os/mem/free_in_bytes"},
      {"jvm.classes.loaded", "/jvm/classes/current_loaded_count"},
      {"jvm.gc.collections.count{name=young}", "/jvm/gc/collectors/young/collection_count"},
      {"jvm.gc.collections.count{name=old}", "/jvm/gc/collectors/old/collection_count"},
      {"jvm.gc.collections.elapsed{name=young}", "/jvm/gc/collectors/young/collection_time_in_millis"},
      {"jvm.gc.collections.elapsed{name=old}", "/jvm/gc/collectors/old/collection_time_in_millis"},
      {"jvm.memory.heap.max", "/jvm/mem/heap_max_in_bytes"},
      {"jvm.memory.heap.used", "/jvm/mem/heap_used_in_bytes"},
      {"jvm.memory.heap.committed", "/jvm/mem/heap_committed_in_bytes"},
      {"jvm.memory.nonheap.used", "/jvm/mem/non_heap_used_in_bytes"},
      {"jvm.memory.nonheap.committed", "/jvm/mem/non_heap_committed_in_bytes"},
      {"jvm.memory.pool.used{name=young}", "/jvm/mem/pools/young/used_in_bytes"},
      {"jvm.memory.pool.used{name=survivor}", "/jvm/mem/pools/survivor/used_in_bytes"},
      {"jvm.memory.pool.used{name=old}", "/jvm/mem/pools/old/used_in_bytes"},
      {"jvm.memory.pool.max{name=young}", "/jvm/mem/pools/young/max_in_bytes"},
      {"jvm.memory.pool.max{name=survivor}", "/jvm/mem/pools/survivor/max_in_bytes"},
      {"jvm.memory.pool.max{name=old}", "/jvm/mem/pools/old/max_in_bytes"},
      {"jvm.threads.count", "/jvm/threads/count"},
      {"elasticsearch.cluster.state_queue{state=committed}", "/discovery/cluster_state_queue/committed"},
      {"elasticsearch.cluster.state_queue{state=pending}", "/discovery/cluster_state_queue/pending"},
      {"elasticsearch.cluster.published_states.full", "/discovery/published_cluster_states/full_states"},
      {"elasticsearch.cluster.published_states.differences{state=compatible}",
       "/discovery/published_cluster_states/compatible_diffs"},
      {"elasticsearch.cluster.published_states.differences{state=incompatible}",
       "/discovery/published_cluster_states/incompatible_diffs"},
      {"elasticsearch.node.ingest.documents", "/ingest/total/count"},
      {"elasticsearch.node.ingest.documents.current", "/ingest/total/current"},
      {"elasticsearch.node.ingest.operations.failed", "/ingest/total/failed"},
      {"elasticsearch.node.script.cache_evictions", "/script/cache_evictions"},
      {"elasticsearch.node.script.compilations", "/script/compilations"},
      {"elasticsearch.node.script.compilation_limit_triggered", "/script/compilation_limit_triggered"},
      {"elasticsearch.node.segments.memory{object=doc_value}", "/indices/segments/doc_values_memory_in_bytes"},
      {"elasticsearch.node.segments.memory{object=fixed_bit_set}", "/indices/segments/fixed_bit_set_memory_in_bytes"},
      {"elasticsearch.node.segments.memory{object=index_writer}", "/indices/segments/index_writer_memory_in_bytes"},
      {"elasticsearch.node.segments.memory{object=term}", "/indices/segments/terms_memory_in_bytes"},
  };
  // These points are kept apart from the table above because 7.8 is treated differently: there the
  // points must still exist, but with the value 0, and the fixture is not consulted. For the other
  // two shapes the pointers are read as usual. This is the opposite of the pressure limit further
  // down, which is left out altogether for 7.8.
  const std::pair<std::string, std::string> pressure[] = {
      {"elasticsearch.memory.indexing_pressure{stage=primary}", "/indexing_pressure/memory/current/primary_in_bytes"},
      {"elasticsearch.memory.indexing_pressure{stage=coordinating}",
       "/indexing_pressure/memory/current/coordinating_in_bytes"},
      {"elasticsearch.memory.indexing_pressure{stage=replica}", "/indexing_pressure/memory/current/replica_in_bytes"},
      {"elasticsearch.indexing_pressure.memory.total.primary_rejections",
       "/indexing_pressure/memory/total/primary_rejections"},
      {"elasticsearch.indexing_pressure.memory.total.replica_rejections",
       "/indexing_pressure/memory/total/replica_rejections"},
  };
  // Each shape gets its own node and its own scraper, so nothing learned about one Elasticsearch
  // version at start carries over to the next shape.
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.shape);
    FakeNode node(sh.shape);
    Config cfg = Configure(node, "", true);
    std::unique_ptr<ElasticsearchScraper> s = Started(cfg);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    const std::vector<Entry> entries = Flatten(r.data);
    const Doc doc(ReadFixture(sh.shape, "node_stats.json"));
    // Guards the indexing by i below; a shorter batch ends the test here instead of reading past
    // the vector.
    ASSERT_GE(entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(ids[i]);
      const Entry& e = entries[i];
      const std::string base = "/nodes/" + ids[i];
      // The whole attribute map is compared, so an additional attribute on a node's resource fails
      // as much as a missing one. The cluster's uuid is expected because all_on enables it.
      EXPECT_EQ(e.resource, (std::map<std::string, std::string>{{"elasticsearch.cluster.name", "quarnel-es"},
                                                                {"elasticsearch.cluster.uuid", "q1uCluStEr-uuid-0001"},
                                                                {"elasticsearch.node.name", names[i]},
                                                                {"elasticsearch.node.version", sh.version}}));
      for (const auto& [key, pointer] : direct) {
        // Asserted before at(), which would throw on a missing key without saying which one. The
        // keys have the form that Flatten produces: the metric's name, then its attributes in
        // braces in alphabetical order, as in "{state=active,thread_pool_name=...}".
        ASSERT_TRUE(e.points.count(key)) << key;
        EXPECT_EQ(e.points.at(key), doc.At(base + pointer)) << key;
      }
      for (const auto& [key, pointer] : pressure) {
        ASSERT_TRUE(e.points.count(key)) << key;
        EXPECT_EQ(e.points.at(key), sh.shape == "7.8" ? 0 : doc.At(base + pointer)) << key;
      }
      // The pool names are taken from the fixture and not listed here, so the loop covers
      // whichever pools a shape's node reports. The same holds for the breakers and the ingest
      // pipelines below.
      for (const std::string& pool : doc.Keys(base + "/thread_pool")) {
        const std::string p = base + "/thread_pool/" + pool;
        // Opens the brace but leaves it unclosed, and fits only keys whose sole attribute is the
        // pool. The keys that also carry a state are written out, because `state` sorts before
        // `thread_pool_name` and has to come first.
        const std::string at = "{thread_pool_name=" + pool;
        EXPECT_EQ(e.points.at("elasticsearch.node.thread_pool.threads{state=active,thread_pool_name=" + pool + "}"),
                  doc.At(p + "/active"));
        // Elasticsearch reports the pool's threads and how many of them are active, so the idle
        // number is a difference: with 8 threads of which 3 are active, the point must be 5.
        EXPECT_EQ(e.points.at("elasticsearch.node.thread_pool.threads{state=idle,thread_pool_name=" + pool + "}"),
                  doc.At(p + "/threads") - doc.At(p + "/active"));
        EXPECT_EQ(e.points.at("elasticsearch.node.thread_pool.tasks.queued" + at + "}"), doc.At(p + "/queue"));
        EXPECT_EQ(
            e.points.at("elasticsearch.node.thread_pool.tasks.finished{state=completed,thread_pool_name=" + pool + "}"),
            doc.At(p + "/completed"));
        EXPECT_EQ(
            e.points.at("elasticsearch.node.thread_pool.tasks.finished{state=rejected,thread_pool_name=" + pool + "}"),
            doc.At(p + "/rejected"));
      }
      for (const std::string& b : doc.Keys(base + "/breakers")) {
        const std::string p = base + "/breakers/" + b;
        EXPECT_EQ(e.points.at("elasticsearch.breaker.memory.estimated{name=" + b + "}"),
                  doc.At(p + "/estimated_size_in_bytes"));
        EXPECT_EQ(e.points.at("elasticsearch.breaker.memory.limit{name=" + b + "}"),
                  doc.At(p + "/limit_size_in_bytes"));
        EXPECT_EQ(e.points.at("elasticsearch.breaker.tripped{name=" + b + "}"), doc.At(p + "/tripped"));
      }
      for (const std::string& name : doc.Keys(base + "/ingest/pipelines")) {
        const std::string p = base + "/ingest/pipelines/" + name;
        EXPECT_EQ(e.points.at("elasticsearch.node.pipeline.ingest.documents.preprocessed{name=" + name + "}"),
                  doc.At(p + "/count"));
        EXPECT_EQ(e.points.at("elasticsearch.node.pipeline.ingest.operations.failed{name=" + name + "}"),
                  doc.At(p + "/failed"));
        EXPECT_EQ(e.points.at("elasticsearch.node.pipeline.ingest.documents.current{name=" + name + "}"),
                  doc.At(p + "/current"));
      }
      std::vector<std::string> states = doc.Keys(base + "/discovery/cluster_state_update");
      // Ties the fixture to the table of shapes: without this check a shape whose updates went
      // missing would pass silently, since the loop below would have no states to visit.
      EXPECT_EQ(!states.empty(), sh.state_updates);
      for (const std::string& st : states) {
        const std::string p = base + "/discovery/cluster_state_update/" + st;
        EXPECT_EQ(e.points.at("elasticsearch.cluster.state_update.count{state=" + st + "}"), doc.At(p + "/count"));
        for (std::string type :
             {"computation", "context_construction", "commit", "completion", "master_apply", "notification"}) {
          const std::string key = "elasticsearch.cluster.state_update.time{state=" + st + ",type=" + type + "}";
          // An update that left the cluster state unchanged has nothing to commit or apply, so
          // only two of the six times exist for it. For the state "unchanged" the type "commit"
          // must therefore be absent and "computation" present, while for another state all six
          // must be there.
          const bool always = type == "computation" || type == "notification";
          ASSERT_EQ(e.points.count(key), always || st != "unchanged" ? 1u : 0u) << key;
          if (e.points.count(key)) {
            EXPECT_EQ(e.points.at(key), doc.At(p + "/" + type + "_time_millis"));
          }
        }
      }
      // Read only where the node reports them, or from the versions that do.
      EXPECT_EQ(e.points.count("elasticsearch.node.disk.io.read"), i == 2 ? 0u : 1u);
      // The third node's statistics have no disk totals, so it must have no disk point; a zero
      // would claim a measured idle disk. For the other two the value is compared with the
      // kilobytes as the node reports them, without scaling.
      if (i != 2) {
        EXPECT_EQ(e.points.at("elasticsearch.node.disk.io.read"), doc.At(base + "/fs/io_stats/total/read_kilobytes"));
        EXPECT_EQ(e.points.at("elasticsearch.node.disk.io.write"), doc.At(base + "/fs/io_stats/total/write_kilobytes"));
      }
      // Presence follows the shape here and not the node, so all three nodes of a shape have to
      // agree.
      EXPECT_EQ(e.points.count("elasticsearch.node.shards.data_set.size"), sh.data_set ? 1u : 0u);
      if (sh.data_set) {
        EXPECT_EQ(e.points.at("elasticsearch.node.shards.data_set.size"),
                  doc.At(base + "/indices/store/total_data_set_size_in_bytes"));
      }
      EXPECT_EQ(e.points.count("elasticsearch.indexing_pressure.memory.limit"), sh.pressure_limit ? 1u : 0u);
      EXPECT_EQ(e.points.count("elasticsearch.process.cpu.usage"), i == 0 ? 1u : 0u);  // -1: not reported
      EXPECT_EQ(e.points.count("elasticsearch.process.cpu.time"), i == 0 ? 1u : 0u);
      // The usage is a fraction of 1, unlike elasticsearch.os.cpu.usage, which the table above
      // compares with the node's percent as it stands. The expected number is written out because
      // no pointer leads to it directly.
      if (i == 0) {
        EXPECT_DOUBLE_EQ(e.points.at("elasticsearch.process.cpu.usage"), 0.37);
      }
      // Utilization is a ratio computed from the heap's figures, also as a fraction of 1: half of
      // the heap in use gives 0.5, not 50. The comparison tolerates the rounding of a
      // floating-point division.
      EXPECT_DOUBLE_EQ(e.points.at("jvm.memory.heap.utilization"), 0.5);
    }
  }
}

// The cluster resource, then "_all" and each index.
TEST(ElasticsearchScraperTest, ClusterAndIndexPoints) {
  FakeNode node("8");
  std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, "", true));
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::vector<Entry> entries = Flatten(r.data);
  // The fixed positions used below, 3 for the cluster and 4 to 6 for the index entries, depend on
  // this exact number, hence an ASSERT.
  ASSERT_EQ(entries.size(), 7u);  // three nodes, the cluster, "_all" and two indices
  const Entry& cluster = entries[3];
  EXPECT_EQ(cluster.resource,
            (std::map<std::string, std::string>{{"elasticsearch.cluster.name", "quarnel-es"},
                                                {"elasticsearch.cluster.uuid", "q1uCluStEr-uuid-0001"}}));
  const Doc health(ReadFixture("8", "health.json"));
  const Doc stats(ReadFixture("8", "cluster_stats.json"));
  // The health status becomes three points, one for each possible status, of which exactly one is
  // 1. The fixture's cluster is yellow, so yellow is 1 while green and red are present with 0. The
  // heap value comes from the cluster statistics and not from the health answer, yet lands on the
  // same resource under the name the nodes use for their own heap.
  const std::pair<std::string, double> want[] = {
      {"elasticsearch.cluster.nodes", health.At("/number_of_nodes")},
      {"elasticsearch.cluster.data_nodes", health.At("/number_of_data_nodes")},
      {"elasticsearch.cluster.shards{state=active}", health.At("/active_shards")},
      {"elasticsearch.cluster.shards{state=initializing}", health.At("/initializing_shards")},
      {"elasticsearch.cluster.shards{state=relocating}", health.At("/relocating_shards")},
      {"elasticsearch.cluster.shards{state=unassigned}", health.At("/unassigned_shards")},
      {"elasticsearch.cluster.shards{state=active_primary}", health.At("/active_primary_shards")},
      {"elasticsearch.cluster.shards{state=unassigned_delayed}", health.At("/delayed_unassigned_shards")},
      {"elasticsearch.cluster.pending_tasks", health.At("/number_of_pending_tasks")},
      {"elasticsearch.cluster.in_flight_fetch", health.At("/number_of_in_flight_fetch")},
      {"elasticsearch.cluster.health{status=green}", 0},
      {"elasticsearch.cluster.health{status=yellow}", 1},
      {"elasticsearch.cluster.health{status=red}", 0},
      {"jvm.memory.heap.used", stats.At("/nodes/jvm/mem/heap_used_in_bytes")},
      {"elasticsearch.cluster.indices.cache.evictions{cache_name=fielddata}", stats.At("/indices/fielddata/evictions")},
      {"elasticsearch.cluster.indices.cache.evictions{cache_name=query}", stats.At("/indices/query_cache/evictions")},
  };
  // The maps are compared whole, so a point that is not in the list fails the test too. A new
  // cluster metric has to be added to the list above, because all_on switches it on.
  EXPECT_EQ(cluster.points, (std::map<std::string, double>(std::begin(want), std::end(want))));

  const Doc index(ReadFixture("8", "index_stats.json"));
  // "_all" sits beside "indices" in the answer and not inside it, so each name carries its own
  // base pointer. The dots in the index names need no escaping in a JSON pointer; a slash or a
  // tilde would.
  const std::pair<std::string, std::string> names[] = {
      {"_all", "/_all"}, {"logs-2026.12.29", "/indices/logs-2026.12.29"}, {".kibana_1", "/indices/.kibana_1"}};
  // The second member is the start of a field name and not a full path, because Elasticsearch
  // names its counters in three ways. The loop below completes it to the field of the count and
  // the field of the time.
  const std::pair<std::string, std::string> ops[] = {
      {"fetch", "search/fetch"},     {"query", "search/query"}, {"index", "indexing/index"},
      {"delete", "indexing/delete"}, {"get", "get/"},           {"scroll", "search/scroll"},
      {"suggest", "search/suggest"}, {"merge", "merges/total"}, {"refresh", "refresh/total"},
      {"flush", "flush/total"},      {"warmer", "warmer/total"}};
  for (size_t i = 0; i < 3; ++i) {
    const Entry& e = entries[4 + i];
    const auto& [name, base] = names[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(e.resource.at("elasticsearch.index.name"), name);
    EXPECT_EQ(e.resource.at("elasticsearch.cluster.name"), "quarnel-es");
    // The attribute's value and the JSON section differ for the primaries: "primary_shards" is
    // read from "/primaries/", while "total" has the same name on both sides.
    for (auto [agg, part] : {std::pair{"primary_shards", "/primaries/"}, std::pair{"total", "/total/"}}) {
      const std::string p = base + part;
      const std::string a = std::string("aggregation=") + agg;
      for (const auto& [op, path] : ops) {
        // Completes the three kinds of path. "search/fetch" gives "search/fetch_total" and
        // "search/fetch_time_in_millis"; "merges/total" is already the count and gives
        // "merges/total_time_in_millis"; "get/" has no prefix of its own and gives "get/total" and
        // "get/time_in_millis". An operation added to the table has to fit one of these kinds.
        const bool plain = path.ends_with("/total") || path == "get/";
        const std::string count = plain ? (path == "get/" ? "get/total" : path) : path + "_total";
        const std::string time = plain ? (path == "get/" ? "get/time_in_millis" : path + "_time_in_millis")
                                       : path + "_time_in_millis";
        EXPECT_EQ(e.points.at("elasticsearch.index.operations.completed{" + a + ",operation=" + op + "}"),
                  index.At(p + count))
            << op;
        EXPECT_EQ(e.points.at("elasticsearch.index.operations.time{" + a + ",operation=" + op + "}"),
                  index.At(p + time))
            << op;
      }
      EXPECT_EQ(e.points.at("elasticsearch.index.shards.size{" + a + "}"), index.At(p + "store/size_in_bytes"));
      EXPECT_EQ(e.points.at("elasticsearch.index.segments.count{" + a + "}"), index.At(p + "segments/count"));
      EXPECT_EQ(e.points.at("elasticsearch.index.documents{" + a + ",state=active}"), index.At(p + "docs/count"));
      EXPECT_EQ(e.points.at("elasticsearch.index.documents{" + a + ",state=deleted}"), index.At(p + "docs/deleted"));
      EXPECT_EQ(e.points.at("elasticsearch.index.cache.size{" + a + "}"), index.At(p + "query_cache/cache_size"));
      EXPECT_EQ(e.points.at("elasticsearch.index.cache.evictions{" + a + ",cache_name=query}"),
                index.At(p + "query_cache/evictions"));
      EXPECT_EQ(e.points.at("elasticsearch.index.segments.memory{" + a + ",object=term}"),
                index.At(p + "segments/terms_memory_in_bytes"));
    }
    // Merges and the translog: of all shards only.
    EXPECT_EQ(e.points.at("elasticsearch.index.operations.merge.current{aggregation=total}"),
              index.At(base + "/total/merges/current"));
    EXPECT_EQ(e.points.count("elasticsearch.index.operations.merge.current{aggregation=primary_shards}"), 0u);
    EXPECT_EQ(e.points.at("elasticsearch.index.translog.size{aggregation=total}"),
              index.At(base + "/total/translog/size_in_bytes"));
    EXPECT_EQ(e.points.count("elasticsearch.index.translog.size{aggregation=primary_shards}"), 0u);
  }
}

// The attributes of metric's points ("{k=v,...}" as Flatten keys them), in
// the order the batch has them, per resource that has the metric.
std::vector<std::vector<std::string>> PointOrder(const tmetric::Metrics& md, std::string_view metric) {
  // Flatten keeps an entry's points in a map sorted by key, which loses the order of recording, so
  // this walks the batch itself. A resource without the metric adds no list, which is how the
  // callers get three lists from a batch of seven resources. A metric that appeared twice under
  // one resource would add two lists and upset those counts.
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto sms = md.ResourceMetrics().At(i).ScopeMetrics();
    for (int s = 0; s < sms.Len(); ++s) {
      tmetric::MetricSlice ms = sms.At(s).Metrics();
      for (int j = 0; j < ms.Len(); ++j) {
        tmetric::Metric m = ms.At(j);
        if (m.Name() != metric) continue;
        // Sum() below is meaningful only for a metric of this type, so the helper cannot be used
        // for gauges.
        EXPECT_EQ(m.Type(), tmetric::MetricTypeSum) << metric;
        tmetric::NumberDataPointSlice dps = m.Sum().DataPoints();
        std::vector<std::string> attrs;
        for (int k = 0; k < dps.Len(); ++k) {
          attrs.push_back(tmetric::testing::PointKey("", dps.At(k).Attributes()));
        }
        out.push_back(std::move(attrs));
      }
    }
  }
  return out;
}

// The eleven operations' points come in the order of the node statistics
// for a node (index, delete, get, query, fetch, ...) and with fetch and
// query first for an index, of all shards before the primaries; the same
// on the next scrape, which reuses the points of the one before.
TEST(ElasticsearchScraperTest, OperationPointsInTheirOrder) {
  const char* const node_ops[] = {"index",   "delete", "get",     "query", "fetch", "scroll",
                                  "suggest", "merge",  "refresh", "flush", "warmer"};
  const char* const index_ops[] = {"fetch",   "query", "index",   "delete", "get",   "scroll",
                                   "suggest", "merge", "refresh", "flush",  "warmer"};
  // The index list has 22 points, two aggregations of eleven operations each, and starts with
  // "{aggregation=total,operation=fetch}". A node's list has only the eleven.
  std::vector<std::string> node_want, index_want;
  for (const char* op : node_ops) node_want.push_back(std::string("{operation=") + op + "}");
  for (const char* agg : {"total", "primary_shards"}) {
    for (const char* op : index_ops) {
      index_want.push_back(std::string("{aggregation=") + agg + ",operation=" + op + "}");
    }
  }
  FakeNode node("8");
  std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, "", true));
  // Both rounds use the same scraper, so the second one runs on a builder that has already emitted
  // a batch. Points left over from the first round would lengthen the lists, and points reused in
  // another order would change them.
  for (int scrape = 1; scrape <= 2; ++scrape) {
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    for (const char* metric : {"elasticsearch.node.operations.completed", "elasticsearch.node.operations.time"}) {
      SCOPED_TRACE(std::string(metric) + " of scrape " + std::to_string(scrape));
      const auto nodes = PointOrder(r.data, metric);
      ASSERT_EQ(nodes.size(), 3u);
      for (const auto& got : nodes) EXPECT_EQ(got, node_want);
    }
    for (const char* metric : {"elasticsearch.index.operations.completed", "elasticsearch.index.operations.time"}) {
      SCOPED_TRACE(std::string(metric) + " of scrape " + std::to_string(scrape));
      const auto indices = PointOrder(r.data, metric);
      ASSERT_EQ(indices.size(), 3u);  // "_all" and two indices
      for (const auto& got : indices) EXPECT_EQ(got, index_want);
    }
  }
}

// Which requests each configuration makes.
TEST(ElasticsearchScraperTest, RequestsOfEachConfiguration) {
  // The path is compared as exact text, including the order of the statistics in it, so a change
  // to the list the client asks for has to be repeated here and in FailedSteps.
  const std::string stats =
      "/_nodes/_all/stats/breaker,indices,process,jvm,thread_pool,transport,http,fs,ingest,indices,adaptive_selection,"
      "discovery,script,os,indexing_pressure/store,docs,indexing,get,search,merge,refresh,flush,warmer,query_cache,"
      "fielddata,translog";
  // The expected paths are in the order of sending, which also fixes the order of the steps. An
  // empty `nodes` drops the cluster statistics along with both node requests, because that request
  // names nodes as well, while the health request stays. The master check costs two requests, the
  // local node's id and the master's id, and sits directly before the statistics it guards: after
  // the health request in the cluster case.
  const struct {
    std::string yaml;
    std::vector<std::string> paths;  // after the root read of the start
  } cases[] = {
      {"", {"/", stats, "/_nodes/_all/", "/_cluster/health", "/_cluster/stats/nodes/_all", "/_all/_stats/_all"}},
      {"nodes: []", {"/", "/_cluster/health", "/_all/_stats/_all"}},
      {"skip_cluster_metrics: true", {"/", stats, "/_nodes/_all/", "/_all/_stats/_all"}},
      {"indices: []", {"/", stats, "/_nodes/_all/", "/_cluster/health", "/_cluster/stats/nodes/_all"}},
      {"nodes: [es-hot-1]\ncluster_stats_master_only: true\nindices: []",
       {"/", "/_nodes/es-hot-1/stats/" + stats.substr(std::string("/_nodes/_all/stats/").size()), "/_nodes/es-hot-1/",
        "/_cluster/health", "/_nodes/_local/", "/_cluster/state/master_node", "/_cluster/stats/nodes/_all"}},
      {"nodes: []\nskip_cluster_metrics: true\nindex_stats_master_only: true",
       {"/", "/_nodes/_local/", "/_cluster/state/master_node", "/_all/_stats/_all"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    FakeNode node("8");
    std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, tc.yaml, false));
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    EXPECT_FALSE(r.err) << r.err.Message();
    std::vector<std::string> paths = node.Paths();
    ASSERT_FALSE(paths.empty());
    // With the default configuration the node has seen "/" twice by now, once from Start and once
    // from the scrape's metadata step. Only the first is removed, so the "/" at the head of each
    // expected list is the scrape's own.
    paths.erase(paths.begin());  // the start's root read
    EXPECT_EQ(paths, tc.paths);
  }
  // Not the master: neither cluster nor index statistics, and no error.
  FakeNode node("8");
  // Names the second node as master, which is not the node that answers for "_local" in the
  // fixture. Without the override the two ids agree, as the master-only cases above show by
  // reaching the statistics.
  node.Override("/_cluster/state/master_node", {.body = R"({"master_node": "n2-p0ZbRkWuS6mQ3rXq9Vw"})"});
  std::unique_ptr<ElasticsearchScraper> s = Started(
      Configure(node, "cluster_stats_master_only: true\nindex_stats_master_only: true", false));
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  EXPECT_FALSE(r.err) << r.err.Message();
  // The pattern "/_stats/" matches the index statistics path but not the node statistics path,
  // which has "/stats/" without an underscore and is rightly requested here.
  for (const std::string& p : node.Paths()) {
    EXPECT_FALSE(p.starts_with("/_cluster/stats") || p.find("/_stats/") != std::string::npos) << p;
  }
}

// A failed step adds its count and leaves the others; the next scrape
// recovers.
TEST(ElasticsearchScraperTest, FailedSteps) {
  const std::string stats_path =
      "/_nodes/_all/stats/breaker,indices,process,jvm,thread_pool,transport,http,fs,ingest,indices,adaptive_selection,"
      "discovery,script,os,indexing_pressure/store,docs,indexing,get,search,merge,refresh,flush,warmer,query_cache,"
      "fielddata,translog";
  const std::string kInternal = "got non 200 status code 500";
  // The cases differ in how an answer goes wrong: an error status, a late answer, malformed JSON,
  // an oversized body, or a well-formed answer that cannot be used. An unknown health status costs
  // only 1 because the other health numbers are still recorded, whereas a failed health request
  // costs all 4. In the oversized case the body is 1 GiB and reading has to stop at 268435456
  // bytes, a quarter of it.
  const struct {
    std::string name, yaml, path;
    confighttp::testing::Reply reply;
    int64_t failed;
    std::string error;
    // Seven is the full batch. It falls to 4 when the three node entries or the three index
    // entries are lost. A failure in one of the two cluster requests leaves it at 7, since the
    // other request still puts points on the cluster's resource.
    size_t entries;  // resource entries still emitted
  } cases[] = {
      {"root", "", "/", {.status = 500}, 2, kInternal, 7},
      {"root version", "", "/", {.body = R"({"cluster_name": "c", "version": {"number": "x.y"}})"}, 2, "", 7},
      {"node stats", "", stats_path, {.status = 500}, 26, kInternal, 4},
      {"node information", "", "/_nodes/_all/", {.status = 500}, 26, kInternal, 4},
      {"node stats too late", "timeout: 300ms", stats_path, {.delay = 3s}, 26, "", 4},
      {"node stats not JSON", "", stats_path, {.body = "{\"nodes\": [}"}, 26, "invalid node stats response", 4},
      {"node stats of 1 GiB",
       "timeout: 60s",  // 256 MiB read, under the sanitizers too
       stats_path,
       {.body = "{", .padding = size_t{1} << 30, .chunked = true},
       26,
       "response body larger than 268435456 bytes",
       4},
      {"health", "", "/_cluster/health", {.status = 500}, 4, kInternal, 7},
      {"health status",
       "",
       "/_cluster/health",
       {.body = R"({"status": "Green", "number_of_nodes": 3})"},
       1,
       "health status Green: unknown cluster status",
       7},
      {"cluster stats", "", "/_cluster/stats/nodes/_all", {.status = 500}, 3, kInternal, 7},
      {"cluster stats master",
       "cluster_stats_master_only: true",
       "/_nodes/_local/",
       {.status = 401},
       3,
       "status 401, unauthenticated",
       7},
      {"index master",
       "index_stats_master_only: true",
       "/_nodes/_local/",
       {.status = 401},
       63,
       "status 401, unauthenticated",
       4},
      {"index master id",
       "index_stats_master_only: true",
       "/_nodes/_local/",
       {.body = R"({"nodes": {}})"},
       63,
       "could not determine id of local elasticsearch node",
       4},
      {"index stats", "", "/_all/_stats/_all", {.status = 500}, 64, kInternal, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeNode node("8");
    std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, tc.yaml, false));
    // Set only after the start, so that Start reads a proper root document even in the cases that
    // replace the answer to "/". What fails is then the scrape's own request and not the one at
    // start.
    node.Override(tc.path, tc.reply);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(FailedCount(r.err), tc.failed) << r.err.Message();
    // The text is looked for anywhere in the message, because the scrape's error wraps that of the
    // step.
    EXPECT_NE(r.err.Message().find(tc.error), std::string::npos) << r.err.Message();
    const std::vector<Entry> entries = Flatten(r.data);
    EXPECT_EQ(entries.size(), tc.entries);
    // Node resources keep the node statistics' cluster name.
    if (tc.entries == 7) {
      // Matters for the two root cases, where the scrape has no usable root document to take the
      // name from. The check is limited to full batches because with 4 entries the first one may
      // be the cluster's instead of a node's.
      EXPECT_EQ(entries[0].resource.at("elasticsearch.cluster.name"), "quarnel-es");
    }
    // The same scraper goes on against a healthy node. A count or a half-recorded batch kept from
    // the failed round would show here as an error or as a number other than 7.
    node.ClearOverrides();
    r = s->Scrape(Context::Background());
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Flatten(r.data).size(), 7u);
  }
}

// A node missing from the node information gets no version; the others
// keep theirs.
TEST(ElasticsearchScraperTest, NodeMissingFromTheNodeInformation) {
  // The answer leaves out the second node and gives the third another version than the first. If
  // versions were matched by position instead of by id, the second node would be given 8.11.0.
  FakeNode node("8");
  node.Override("/_nodes/_all/", {.body = R"({"cluster_name": "quarnel-es", "nodes": {
      "n1-Ydx8aQUa3bT7k_Ah4Rw": {"name": "es-hot-1", "version": "8.11.1"},
      "n3-Hk2wLzY1TDeI5oPc8Qg": {"name": "es-warm-1", "version": "8.11.0"}}})"});
  std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, "", false));
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::vector<Entry> entries = Flatten(r.data);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].resource.at("elasticsearch.node.version"), "8.11.1");
  EXPECT_EQ(entries[1].resource.at("elasticsearch.node.name"), "es-hot-2");
  // The attribute has to be missing, not present without a value, while the node's entry itself
  // stays in the batch.
  EXPECT_EQ(entries[1].resource.count("elasticsearch.node.version"), 0u);
  EXPECT_EQ(entries[2].resource.at("elasticsearch.node.version"), "8.11.0");
}

// Nothing answers: every step fails with its count, the batch is empty.
TEST(ElasticsearchScraperTest, NodeDown) {
  // Declared outside the block so that the configuration outlives the node. When the block ends
  // the node is gone and its endpoint leads nowhere, which is the state both the start and the
  // scrape meet.
  Config cfg;
  {
    FakeNode gone("8");
    cfg = Configure(gone, "", false);
  }
  std::unique_ptr<ElasticsearchScraper> s = Started(cfg);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  // The sum is 99, one count for each step that sends a request. The failed count of the index
  // master check is not in it because the default configuration makes no such check, and that of
  // the status is not because no health answer arrived to hold one.
  EXPECT_EQ(FailedCount(r.err), 2 + 26 + 4 + 3 + 64) << r.err.Message();
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

// The node stops and comes back on the same port, now of another version:
// the scrape in between fails in every step, the next one reads the new
// node's values through the same client.
TEST(ElasticsearchScraperTest, NodeRestartedOnTheSamePort) {
  // Held by pointer so that the node can be destroyed and replaced in the middle of the test while
  // the scraper, and the client inside it, live on.
  auto node = std::make_unique<FakeNode>("8");
  const int port = node->Port();
  std::unique_ptr<ElasticsearchScraper> s = Started(Configure(*node, "", false));
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  std::vector<Entry> entries = Flatten(r.data);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[3].points.at("elasticsearch.cluster.nodes"),
            Doc(ReadFixture("8", "health.json")).At("/number_of_nodes"));

  // Ends the node between two scrapes, so connections the client may have kept from the first one
  // are dead when the second begins.
  node.reset();
  r = s->Scrape(Context::Background());
  EXPECT_EQ(FailedCount(r.err), 2 + 26 + 4 + 3 + 64) << r.err.Message();
  // The message has to name the endpoint with its port, so that a log line tells which node could
  // not be reached.
  EXPECT_NE(r.err.Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err.Message();
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);

  // The port is passed explicitly because the scraper's endpoint is fixed at construction; a node
  // on another port would never be asked.
  node = std::make_unique<FakeNode>("7.13", "", port);
  ASSERT_EQ(node->Port(), port);
  r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  entries = Flatten(r.data);
  ASSERT_EQ(entries.size(), 7u);
  const Doc health(ReadFixture("7.13", "health.json"));
  const Doc stats(ReadFixture("7.13", "node_stats.json"));
  // The expected values are read from the 7.13 fixtures, so numbers still held from the earlier
  // node would not match where the two shapes differ.
  EXPECT_EQ(entries[3].points.at("elasticsearch.cluster.nodes"), health.At("/number_of_nodes"));
  EXPECT_EQ(entries[3].points.at("elasticsearch.cluster.shards{state=active}"), health.At("/active_shards"));
  EXPECT_EQ(entries[0].resource.at("elasticsearch.node.name"), "es-hot-1");
  EXPECT_EQ(entries[0].points.at("jvm.memory.heap.used"),
            stats.At("/nodes/n1-Ydx8aQUa3bT7k_Ah4Rw/jvm/mem/heap_used_in_bytes"));
}

// An index statistics answer of "_all" and `indices` indices, each with
// document counts of its own.
std::string ManyIndices(int indices) {
  // Builds the answer as text with only the document counts in it; the sections left out are
  // tolerated by the scraper. Index i gets i documents in its primaries and 2i+1 in total, so
  // "logs-3" has 3 and 7. Each index differs from the others, which makes a lost, doubled or
  // swapped index visible.
  std::string out = R"({"_shards":{"total":2,"successful":2,"failed":0},)"
                    R"("_all":{"primaries":{"docs":{"count":1}},"total":{"docs":{"count":2}}},"indices":{)";
  for (int i = 0; i < indices; ++i) {
    const std::string n = std::to_string(i);
    // The comma goes before each index but the first, so the object stays valid JSON for any
    // number of indices, none included.
    out += (i ? "," : "") + std::string("\"logs-") + n + R"(":{"primaries":{"docs":{"count":)" + n +
           R"(}},"total":{"docs":{"count":)" + std::to_string(2 * i + 1) + "}}}";
  }
  return out + "}}";
}

// An entry's resource and points, the metrics in their order.
using Content = std::tuple<std::map<std::string, std::string>, std::map<std::string, double>, std::vector<std::string>>;
// Keeps just the parts of an entry that two scrapes of the same answers must share, in a tuple
// that can be compared with ==. The metrics' order is included because the points map alone would
// hide a change in it.
std::vector<Content> Contents(const std::vector<Entry>& entries) {
  std::vector<Content> out;
  for (const Entry& e : entries) out.emplace_back(e.resource, e.points, e.metric_order);
  return out;
}

// "_all" carries an index name too and is counted, so a complete scrape gives one more than the
// number of indices.
size_t IndexEntries(const std::vector<Entry>& entries) {
  size_t n = 0;
  for (const Entry& e : entries) n += e.resource.contains("elasticsearch.index.name") ? 1 : 0;
  return n;
}

// With an emit function the index step hands on the batch recorded so far
// every kIndicesPerPart indices: the parts and the batch the scrape returns
// hold, in order, every entry and point of the same scrape without one. A
// refused part is not sent again, and the scrape goes on with the rest.
TEST(ElasticsearchScraperTest, ManyIndicesGoOnInParts) {
  // With 256 indices to a part this is 612, and 613 index entries with "_all". That makes two full
  // parts and 101 entries left for the batch the scrape returns, so both the handing on and the
  // remainder are exercised.
  constexpr int kIndices = 2 * static_cast<int>(kIndicesPerPart) + 100;
  FakeNode node("8");
  node.Override("/_all/_stats/_all",
                {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = ManyIndices(kIndices)});
  std::unique_ptr<ElasticsearchScraper> s = Started(Configure(node, "", false));
  // Taken before an emit function is set, so it comes back in one piece and serves as the
  // reference for both rounds below.
  scraper::Scraped<tmetric::Metrics> whole = s->Scrape(Context::Background());
  ASSERT_FALSE(whole.err) << whole.err.Message();
  const std::vector<Entry> all = Flatten(whole.data);
  ASSERT_EQ(IndexEntries(all), static_cast<size_t>(kIndices) + 1);
  ASSERT_EQ(all.size(), 3 + 1 + static_cast<size_t>(kIndices) + 1);  // the nodes, the cluster, the indices
  // The last index is number 611, whose total is 2 * 611 + 1 = 1223, the same as 2 * 612 - 1. It
  // shows that the indices keep the order of the answer up to the end.
  EXPECT_EQ(all.back().points.at("elasticsearch.index.documents{aggregation=total,state=active}"), 2 * kIndices - 1);

  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first ? "the first part refused" : "every part taken");
    std::vector<std::vector<Entry>> parts;
    // The function refers to variables of this round. The next round replaces it before scraping
    // again; a scrape started after the loop without a new SetEmit would write to a vector that no
    // longer exists.
    s->SetEmit([&](const Context&, tmetric::Metrics m) {
      parts.push_back(Flatten(m));
      // The part is stored before it is refused, so the size is 1 exactly for the first one. A
      // part sent a second time would be stored as well and raise the number of parts above two.
      return refuse_first && parts.size() == 1 ? Error::New("refused downstream") : Error{};
    });
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    // A refusal must not turn into an error of the scrape, so this holds in both rounds.
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(parts.size(), 2u);
    for (const std::vector<Entry>& p : parts) EXPECT_EQ(IndexEntries(p), kIndicesPerPart);
    EXPECT_EQ(parts[0].size(), 3 + 1 + kIndicesPerPart);  // the node and cluster entries come first
    std::vector<Entry> joined;
    for (const std::vector<Entry>& p : parts) joined.insert(joined.end(), p.begin(), p.end());
    const std::vector<Entry> rest = Flatten(r.data);
    // Here 613 - 512 = 101 entries remain; none of the indices already handed on may appear again.
    EXPECT_EQ(IndexEntries(rest), static_cast<size_t>(kIndices) + 1 - 2 * kIndicesPerPart);
    joined.insert(joined.end(), rest.begin(), rest.end());
    // Comparing inside EXPECT_TRUE means that a mismatch is reported without printing the 617
    // entries on each side.
    EXPECT_TRUE(Contents(joined) == Contents(all));
  }
}

// Through the receiver the factory makes: one scrape of many indices
// reaches the next consumer as several batches holding every index, also
// when the consumer refuses the first of them.
TEST(ElasticsearchScraperTest, TheReceiverHandsOnThePartsOfAScrape) {
  // A whole number of parts, 768 indices, chosen so that "_all" pushes the count one past the
  // boundary: 769 entries make three full parts, and the scrape returns a last batch with a single
  // entry.
  constexpr int kIndices = 3 * static_cast<int>(kIndicesPerPart);
  FakeNode node("8");
  node.Override("/_all/_stats/_all",
                {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = ManyIndices(kIndices)});
  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first ? "the first batch refused" : "every batch taken");
    // The consumer is called from the receiver's own thread while the test polls, so both sides
    // take this lock around `batches`.
    std::mutex mu;
    std::vector<size_t> batches;  // the index entries of each
    auto sink = consumer::NewMetrics([&](const Context&, tmetric::Metrics m) {
      std::lock_guard lock(mu);
      batches.push_back(IndexEntries(Flatten(m)));
      return refuse_first && batches.size() == 1 ? Error::New("refused downstream") : Error{};
    });
    ASSERT_TRUE(sink.ok());
    std::shared_ptr<xreceiver::Factory> f = NewFactory();
    // Node and cluster requests are switched off so that the batches hold index entries only and
    // can be counted exactly. The first scrape starts without delay and the next is an hour away,
    // so one scrape accounts for everything the consumer sees.
    component::ConfigPtr cfg = component::NewConfig(
        Configure(node, "nodes: []\nskip_cluster_metrics: true\ncollection_interval: 1h\ninitial_delay: 0s\n", false));
    component::CreateSettings set;
    ASSERT_TRUE(set.id.UnmarshalText("elasticsearch").ok());
    set.build_info.version = "9.9.9-test";
    Result<std::shared_ptr<component::Component>> r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE((*r)->Start(Context::Background(), nullptr));
    // Counts entries and not batches, so the wait ends once all are delivered, however they were
    // divided. A refused batch is counted too, because the consumer records it before answering.
    auto done = [&] {
      std::lock_guard lock(mu);
      size_t seen = 0;
      for (size_t n : batches) seen += n;
      return seen == static_cast<size_t>(kIndices) + 1;
    };
    // Waits at most 30 seconds, 3000 rounds of 10 ms. If the entries never arrive, the loop simply
    // ends and the comparison below reports what did.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    // Comes before the lock is taken: a consumer call still under way needs `mu` to finish, and
    // holding it here could leave Shutdown waiting for that call.
    EXPECT_FALSE((*r)->Shutdown(Context::Background()));
    std::lock_guard lock(mu);
    // The exact sizes show that nothing was merged, repeated or lost, and they are the same in
    // both rounds, so a refusal changes neither the division nor what follows.
    EXPECT_EQ(batches, (std::vector<size_t>{kIndicesPerPart, kIndicesPerPart, kIndicesPerPart, 1}));
  }
}

// A node that never answers the root document holds the start only until
// shutdown (with no time-out configured).
TEST(ElasticsearchScraperTest, ShutdownEndsAStartThatWaits) {
  FakeNode node("8");
  node.Override("/", {.delay = std::chrono::hours(1)});
  Config cfg = Configure(node, "timeout: 0s", false);
  scraper::Settings set;
  // Built directly and not through Started, which calls Start on the test's own thread and would
  // be held by the silent node before Shutdown could be called.
  ElasticsearchScraper s(set, cfg);
  // A start that is cut short still returns no error, since reading the root document is not a
  // condition for starting. The thread refers to `s`, so it must be joined before the scraper is
  // destroyed.
  std::thread start([&] { EXPECT_FALSE(s.Start(Context::Background(), nullptr)); });
  while (node.Requests().empty()) std::this_thread::sleep_for(5ms);
  // Called only after the node has seen the request, so it meets a read that is really in progress
  // and not a start that has yet to send one.
  EXPECT_FALSE(s.Shutdown());
  // Returns only when Start has come back, so a read that Shutdown failed to cancel would keep the
  // test waiting here.
  start.join();
}

}  // namespace
}  // namespace quarnel::elasticsearchreceiver
