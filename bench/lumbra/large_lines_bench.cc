// Lines of 1 MB through the log path after the file input, per batch of
// 100 (the emitter's batch): each line becomes an entry (entry::New and
// SetBodyText, as the input does), json_parser parses it (the json rows;
// the line is a JSON object with one long member), the batch is converted
// (ConvertEntries), encoded (protobuf), and its entries given back.
//
//   large/<raw|json>/pool:       given back with entry::PutAll, as the
//                                receiver does: an entry holding more than
//                                kKeptCapacity goes into the pool without
//                                its room.
//   large/<raw|json>/kept_whole: the reference, the pool as it was before
//                                it gave room back: the entries kept whole
//                                in a list and taken out of it, reset, for
//                                the next batch (what entry::New did with
//                                a pooled entry).
//
// Bytes per second are of the lines. The two rows of a path differ only in
// what is given back; run them interleaved (README.md).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lumbra/adapter/converter.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/parser/jsonparser/parser.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::adapter {
namespace {

constexpr int kLargeBatch = 100;
constexpr size_t kLargeLineBytes = 1'000'000;

// The batch's lines: raw text, or JSON objects with one long member.
const std::vector<std::string>& LargeLines(bool json) {
  static const auto make = [](bool as_json) {
    std::vector<std::string> out;
    for (int i = 0; i < kLargeBatch; ++i) {
      const std::string head = "line " + std::to_string(i) + " ";
      out.push_back(as_json ? R"({"n":)" + std::to_string(i) + R"(,"level":"info","msg":")" + head +
                                  std::string(kLargeLineBytes - 48, 'x') + R"("})"
                            : head + std::string(kLargeLineBytes - head.size(), 'x'));
    }
    return out;
  };
  static const std::vector<std::string> raw = make(false), json_lines = make(true);
  return json ? json_lines : raw;
}

entry::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void BM_LargeLines(benchmark::State& state, bool json, bool pool) {
  lumbra::metadata::RegisterGates();
  const std::vector<std::string>& lines = LargeLines(json);
  const tlog::ProtoMarshaler marshaler;
  std::vector<entry::EntryPtr> whole;  // kept_whole: the entries of the last batch, as they were
  int64_t records = 0;
  auto consume = [&](const Context&, std::vector<entry::EntryPtr> entries) {
    tlog::Logs ld = ConvertEntries(entries, "bench", "1.0");
    records += ld.LogRecordCount();
    auto bytes = marshaler.MarshalLogs(ld);
    benchmark::DoNotOptimize(bytes);
    if (pool) {
      entry::PutAll(entries);
    } else {
      for (entry::EntryPtr& e : entries) whole.push_back(std::move(e));
    }
    return Error();
  };
  component::TelemetrySettings set;
  auto emitter = std::make_shared<helper::SynchronousLogEmitter>(set, consume);
  operators::OperatorPtr parser;
  if (json) {
    (void)emitter->Init(helper::NewOutputConfig("out", "emitter"), set);
    parser::jsonparser::Config c = parser::jsonparser::NewConfig();
    c.parser.output = {"out"};
    auto built = c.Build(set);
    if (!built.ok()) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    parser = std::move(built).value();
    if (Error err = parser->SetOutputs({emitter})) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    const entry::TimePoint observed = Now();
    std::vector<entry::EntryPtr> batch;
    batch.reserve(lines.size());
    for (const std::string& line : lines) {
      entry::EntryPtr e;
      if (pool) {
        e = entry::New(observed);
      } else if (!whole.empty()) {
        e = std::move(whole.back());
        whole.pop_back();
        e->Reset();
        e->observed_timestamp = observed;
      } else {
        e = std::make_unique<entry::Entry>();
        e->observed_timestamp = observed;
      }
      e->SetBodyText(line);
      batch.push_back(std::move(e));
    }
    if (parser) {
      if (Error err = parser->ProcessBatch(Context::Background(), std::move(batch))) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    } else if (Error err = consume(Context::Background(), std::move(batch))) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["faults_per_batch"] = benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                                                          benchmark::Counter::kAvgIterations);
  if (records != state.iterations() * kLargeBatch) state.SkipWithError("entries were lost");
  state.SetBytesProcessed(state.iterations() * kLargeBatch * static_cast<int64_t>(kLargeLineBytes));
}

BENCHMARK_CAPTURE(BM_LargeLines, raw_pool, false, true)->Name("large/raw/pool")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeLines, raw_whole, false, false)->Name("large/raw/kept_whole")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeLines, json_pool, true, true)->Name("large/json/pool")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeLines, json_whole, true, false)->Name("large/json/kept_whole")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::adapter
