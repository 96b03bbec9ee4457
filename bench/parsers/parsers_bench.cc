// One core, generated ~200-byte Apache access-log lines (combined format):
// the regex parser on the text lines and the JSON parser on the same records
// as JSON lines, through the operators (entry in, attributes out). Bytes
// processed give MB/s. References in the same run: RE2 alone matching the
// same pattern (no entry work), nlohmann::json parsing the same lines, and
// simdjson parsing them into its document (the reader the operator uses).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/common/access_log.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/parser/jsonparser/parser.h"
#include "lumbra/operator/parser/regex/parser.h"

namespace quarnel {
namespace {

const char* const kCombined = benchutil::kCombinedRegex;

struct Record {
  std::string line;
  std::string json;
};

std::vector<Record> Records() {
  static const std::vector<Record> records = [] {
    std::mt19937 rng(42);
    const auto& methods = benchutil::kAccessLogMethods;
    const auto& paths = benchutil::kAccessLogPaths;
    const auto& agents = benchutil::kAccessLogAgents;
    std::vector<Record> out;
    for (int i = 0; i < 1000; ++i) {
      std::string ip = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                       std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
      std::string time = "18/Dec/2026:10:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) +
                         " +0000";
      std::string method = methods[rng() % 4];
      std::string path = paths[rng() % 5];
      std::string status = std::to_string(200 + 100 * (rng() % 4));
      std::string size = std::to_string(rng() % 50000);
      std::string referer = "https://example.com/start";
      std::string agent = agents[rng() % 3];
      Record r;
      r.line = ip + " - frank [" + time + "] \"" + method + " " + path + " HTTP/1.1\" " + status + " " + size + " \"" +
               referer + "\" \"" + agent + "\"";
      nlohmann::ordered_json j = {{"remote_addr", ip},      {"ident", "-"},       {"remote_user", "frank"},
                                  {"time", time},           {"method", method},   {"path", path},
                                  {"protocol", "HTTP/1.1"}, {"status", status},   {"size", size},
                                  {"referer", referer},     {"user_agent", agent}};
      r.json = j.dump();
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

class Discard final : public helper::OutputOperator {
 public:
  Error Process(const Context&, entry::EntryPtr e) override {
    entry::Put(std::move(e));
    return {};
  }
  Error ProcessBatch(const Context&, std::vector<entry::EntryPtr> entries) override {
    for (auto& e : entries) entry::Put(std::move(e));
    return {};
  }
};

void RunOperator(benchmark::State& state, const operators::Builder& cfg, bool json) {
  auto op = cfg.Build({}).value();
  auto out = std::make_shared<Discard>();
  (void)out->Init(helper::NewOutputConfig("out", "discard"), {});
  if (Error err = op->SetOutputs({out}); err) state.SkipWithError(err.Message().c_str());
  const auto& records = Records();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const Record& r = records[i++ % records.size()];
    const std::string& text = json ? r.json : r.line;
    entry::EntryPtr e = entry::New();
    e->body = text;
    bytes += static_cast<int64_t>(text.size());
    if (Error err = op->Process(Context::Background(), std::move(e)); err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_RegexCombinedOperator(benchmark::State& state) {
  parser::regex::Config c = parser::regex::NewConfig();
  c.regex = kCombined;
  c.parser.output = {"out"};
  RunOperator(state, c, false);
}
BENCHMARK(BM_RegexCombinedOperator);

void BM_JsonLinesOperator(benchmark::State& state) {
  parser::jsonparser::Config c = parser::jsonparser::NewConfig();
  c.parser.output = {"out"};
  RunOperator(state, c, true);
}
BENCHMARK(BM_JsonLinesOperator);

// Reference: RE2 alone, capturing every group into string views.
void BM_RegexCombinedRE2Only(benchmark::State& state) {
  RE2 re(kCombined);
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(n);
  const auto& records = Records();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = records[i++ % records.size()].line;
    bool ok = re.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), n);
    benchmark::DoNotOptimize(ok);
    bytes += static_cast<int64_t>(text.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RegexCombinedRE2Only);

// Reference: nlohmann::json parsing the same JSON lines into its tree.
void BM_JsonLinesNlohmann(benchmark::State& state) {
  const auto& records = Records();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = records[i++ % records.size()].json;
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    bytes += static_cast<int64_t>(text.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonLinesNlohmann);

// Reference: simdjson alone parsing the same JSON lines into its document
// (copied into a padded buffer first, as the operator does).
void BM_JsonLinesSimdjsonOnly(benchmark::State& state) {
  const auto& records = Records();
  simdjson::dom::parser parser;
  std::string padded;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = records[i++ % records.size()].json;
    padded.assign(text);
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    auto err = parser.parse(padded.data(), text.size(), false).get(root);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(root);
    bytes += static_cast<int64_t>(text.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonLinesSimdjsonOnly);

}  // namespace
}  // namespace quarnel
