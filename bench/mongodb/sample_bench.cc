// One query-sample scrape's work on 100 running operations (the default
// max_rows_per_query), each with a find whose filter holds 12 literals,
// against libbson writing the same commands as relaxed Extended JSON alone.
//
// BM_CommandTexts: bson_as_relaxed_extended_json of each operation's
// command (the limit: the texts only, no obfuscation, no events).
// BM_Samples: the receiver's ProcessCurrentOp (command metadata, the
// command and the cursor's originating command through the obfuscator,
// 30 attributes per event) and the builder's Emit.
// BM_SamplesTurnAbout runs both in turn in every iteration, each timed on the
// thread's CPU clock, and reports samples_over_texts (the texts' time over
// the samples': a speed ratio).
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/common/cpu_clock.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "tdata/tlog/logs.h"

namespace {
namespace samples {

using namespace quarnel;
using namespace quarnel::mongodbreceiver;

Document Command(int i) {
  std::vector<std::pair<std::string, Value>> filter;
  for (int f = 0; f < 12; ++f) {
    filter.emplace_back("field" + std::to_string(f), f % 3 == 0
                                                         ? Value::Text("value-" + std::to_string(i * 12 + f))
                                                         : Value::Doc(Doc({{"$gte", Value::Int64(i * 1000 + f)}})));
  }
  return Doc({{"find", Value::Text("orders")},
              {"filter", Value::Doc(Doc(std::move(filter)))},
              {"sort", Value::Doc(Doc({{"created", Value::Int32(-1)}}))},
              {"limit", Value::Int32(50)},
              {"comment", Value::Text("report " + std::to_string(i))},
              {"lsid", Value::Doc(Doc({{"id", Value::Int64(i)}}))},
              {"$db", Value::Text("shop")}});
}

std::vector<Document> Operations() {
  std::vector<Document> ops;
  for (int i = 0; i < 100; ++i) {
    Document op = Doc({{"opid", Value::Int32(1000 + i)},
                       {"active", Value::Bool(true)},
                       {"op", Value::Text("query")},
                       {"ns", Value::Text("shop.orders")},
                       {"client", Value::Text("10.0.0." + std::to_string(i) + ":5" + std::to_string(1000 + i))},
                       {"appName", Value::Text("reports")},
                       {"effectiveUsers", Value::Arr({Value::Doc(Doc({{"user", Value::Text("ana")}}))})},
                       {"command", Value::Doc(Command(i))},
                       {"cursor", Value::Doc(Doc({{"cursorId", Value::Int64(90000 + i)},
                                                  {"nDocsReturned", Value::Int64(500)},
                                                  {"originatingCommand", Value::Doc(Command(i))}}))},
                       {"planSummary", Value::Text("IXSCAN { created: -1 }")},
                       {"microsecs_running", Value::Int64(250000)},
                       {"numYields", Value::Int32(3)}});
    op.ordered = false;
    ops.push_back(std::move(op));
  }
  return ops;
}

const std::vector<Document>& Ops() {
  static const std::vector<Document> ops = Operations();
  return ops;
}

const std::vector<std::string>& Encoded() {
  static const std::vector<std::string> enc = [] {
    std::vector<std::string> out;
    for (const Document& op : Ops()) out.push_back(EncodeDocument(*op.Find("command")->AsDocument()));
    return out;
  }();
  return enc;
}

size_t CommandTexts() {
  size_t n = 0;
  for (const std::string& b : Encoded()) {
    bson_t doc;
    if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(b.data()), b.size())) continue;
    size_t len = 0;
    char* json = bson_as_relaxed_extended_json(&doc, &len);
    n += len;
    bson_free(json);
  }
  return n;
}

MongodbScraper& Scraper() {
  static MongodbScraper* s = [] {
    Config cfg;
    cfg.logs_builder.events.db_server_query_sample.enabled = true;
    return new MongodbScraper(cfg, nullptr, scraper::Settings{});
  }();
  return *s;
}

int Samples() {
  MongodbScraper& s = Scraper();
  s.ProcessCurrentOp(Context::Background(), Ops(), tcommon::Timestamp(1));
  return s.LogsBuilder().Emit().LogRecordCount();
}

void BM_CommandTexts(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CommandTexts());
}
BENCHMARK(BM_CommandTexts);

void BM_Samples(benchmark::State& state) {
  for (auto _ : state) {
    if (Samples() != 100) state.SkipWithError("not 100 events");
  }
}
BENCHMARK(BM_Samples);

void BM_SamplesTurnAbout(benchmark::State& state) {
  double texts = 0, samples = 0;
  for (auto _ : state) {
    const double t0 = benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(CommandTexts());
    const double t1 = benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(Samples());
    samples += benchutil::ThreadCpuSeconds() - t1;
    texts += t1 - t0;
  }
  state.counters["samples_over_texts"] = samples > 0 ? texts / samples : 0;
}
BENCHMARK(BM_SamplesTurnAbout);

}  // namespace samples
}  // namespace
