// One node step of a 100-node cluster: the node statistics answer (~3 MB:
// the 8.x fixture's first node with 40 thread pools and 200 ingest
// pipelines, its identifier varied) decoded into the response model,
// every node recorded with the default metrics under its resource, and the
// batch emitted; against simdjson's on-demand walk of the same bytes, every
// value visited and nothing kept (the floor of any decoder). Both run turn
// about in each iteration, each timed on the thread's CPU clock;
// `walk_over_scrape` is the ratio of the goal.
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/common/cpu_clock.h"
#include "receiver/elasticsearchreceiver/internal/model/model.h"
#include "receiver/elasticsearchreceiver/scraper.h"
#include "tdata/tmetric/marshal.h"

namespace es = quarnel::elasticsearchreceiver;

namespace {

constexpr int kNodes = 100;

std::string Read(const std::string& name) {
  std::ifstream in(std::string(ES_TESTDATA_DIR) + "/8/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first node of the fixture, written out again compactly, with pools
// and pipelines added.
std::string NodeText() {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(Read("node_stats.json"));
  simdjson::dom::object nodes = root["nodes"];
  std::string node = simdjson::minify((*nodes.begin()).value);
  std::string pools;
  for (int i = 0; i < 40; ++i) {
    pools += "\"pool_" + std::to_string(i) + "\":{\"threads\":8,\"queue\":" + std::to_string(i) +
             ",\"active\":3,\"rejected\":0,\"largest\":8,\"completed\":" + std::to_string(1000 * i) + "},";
  }
  node.insert(node.find("\"thread_pool\":{") + 15, pools);
  std::string pipelines;
  for (int i = 0; i < 200; ++i) {
    pipelines += "\"pipeline-" + std::to_string(i) + "\":{\"count\":" + std::to_string(i * 7) +
                 ",\"time_in_millis\":12,\"current\":0,\"failed\":" + std::to_string(i) + ",\"processors\":[]},";
  }
  node.insert(node.find("\"pipelines\":{") + 13, pipelines);
  return node;
}

struct Fixture {
  std::string stats;
  std::string nodes;
};

const Fixture& Fixtures() {
  static const Fixture f = [] {
    const std::string node = NodeText();
    Fixture out;
    out.stats = R"({"_nodes":{"total":100,"successful":100,"failed":0},"cluster_name":"bench","nodes":{)";
    out.nodes = R"({"cluster_name":"bench","nodes":{)";
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = "node-" + std::to_string(100000 + i);
      out.stats += (i == 0 ? "\"" : ",\"") + id + "\":" + node;
      out.nodes += (i == 0 ? "\"" : ",\"") + id + R"(":{"name":")" + id + R"(","version":"8.11.1"})";
    }
    out.stats += "}}";
    out.nodes += "}}";
    return out;
  }();
  return f;
}

// With QUARNEL_BENCH_BATCH_JSON set, the batch of one more step, as OTLP/JSON,
// goes to that file (to check that a change leaves the output the same).
void WriteBatchJSON(const quarnel::tmetric::Metrics& md) {
  const char* path = std::getenv("QUARNEL_BENCH_BATCH_JSON");
  if (path == nullptr) return;
  auto bytes = quarnel::tmetric::JSONMarshaler().MarshalMetrics(md);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// Every value visited: numbers read, strings and keys unescaped.
double Walk(simdjson::ondemand::value v) {
  double sum = 0;
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        (void)field.unescaped_key();
        sum += Walk(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto e : v.get_array()) sum += Walk(e.value());
      break;
    case simdjson::ondemand::json_type::number: sum += v.get_double(); break;
    case simdjson::ondemand::json_type::string:
      sum += static_cast<double>(std::string_view(v.get_string()).size());
      break;
    default: break;
  }
  return sum;
}

double WalkDocument(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  simdjson::ondemand::document doc = parser.iterate(text);
  double sum = 0;
  for (auto field : doc.get_object()) {
    (void)field.unescaped_key();
    sum += Walk(field.value());
  }
  return sum;
}

void BM_NodeStepTurnAboutWithWalk(benchmark::State& state) {
  const Fixture& f = Fixtures();
  const simdjson::padded_string padded(f.stats);
  simdjson::ondemand::parser parser;
  es::Config cfg;
  es::ElasticsearchScraper scraper(quarnel::scraper::Settings{}, cfg);
  es::model::Nodes info;
  if (es::model::Decode(f.nodes, info)) state.SkipWithError("nodes decode failed");
  const quarnel::tcommon::Timestamp now = quarnel::tcommon::NewTimestampFromTime(std::chrono::system_clock::now());
  double walk_s = 0;
  double scrape_s = 0;
  int points = 0;
  for (auto _ : state) {
    double t0 = quarnel::benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(WalkDocument(parser, padded));
    double t1 = quarnel::benchutil::ThreadCpuSeconds();
    es::model::NodeStats stats;
    if (es::model::Decode(f.stats, stats)) {
      state.SkipWithError("decode failed");
      break;
    }
    scraper.RecordNodeStats(now, stats, info);
    quarnel::tmetric::Metrics md = scraper.Emit();
    benchmark::DoNotOptimize(md);
    double t2 = quarnel::benchutil::ThreadCpuSeconds();
    walk_s += t1 - t0;
    scrape_s += t2 - t1;
    points = static_cast<int>(md.DataPointCount());
  }
  if (std::getenv("QUARNEL_BENCH_BATCH_JSON") != nullptr) {
    es::model::NodeStats stats;
    if (!es::model::Decode(f.stats, stats)) {
      scraper.RecordNodeStats(now, stats, info);
      WriteBatchJSON(scraper.Emit());
    }
  }
  const double bytes = static_cast<double>(f.stats.size()) * static_cast<double>(state.iterations());
  state.counters["document_MB"] = static_cast<double>(f.stats.size()) / 1e6;
  state.counters["walk_MB_per_s"] = bytes / walk_s / 1e6;
  state.counters["scrape_MB_per_s"] = bytes / scrape_s / 1e6;
  state.counters["walk_over_scrape"] = walk_s / scrape_s;
  state.counters["points"] = points;
}
BENCHMARK(BM_NodeStepTurnAboutWithWalk)->Unit(benchmark::kMillisecond)->MinTime(2);

// Decoding alone: the share of the node step that is the response model.
void BM_DecodeAlone(benchmark::State& state) {
  const Fixture& f = Fixtures();
  for (auto _ : state) {
    es::model::NodeStats stats;
    if (es::model::Decode(f.stats, stats)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<int64_t>(f.stats.size()) * state.iterations());
}
BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond);

}  // namespace
