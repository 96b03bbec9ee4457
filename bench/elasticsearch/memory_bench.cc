// The memory of the index step for a large index statistics answer: 10^5
// and 10^6 indices of about 85 bytes each (8.5 MB and 85 MB), the answer
// of a cluster whose indices are small and mostly idle. Each iteration
// copies the answer into a body, as the HTTP client reads it, decodes it
// and records "_all" and every index with the default metrics under its
// resource, then emits the batch, held to the end. Reported, against the
// answer's bytes: `peak_over_reply`, the highest the heap rose over the
// step (answer, decoder, entries and the built batch together);
// `batch_over_reply`, what the emitted batch alone holds; and for the
// decoding alone (`BM_LargeIndexStatsDecode`) its peak with the body
// counted. `BM_LargeIndexStatsStepInParts` is the step as the receiver runs
// it: with an emit function that takes each part of kIndicesPerPart
// indices and drops it, as a consumer that exports it does; its
// `peak_over_reply` is the step's whole cost, the parts included. Heap
// bytes are counted by ../common/alloc_peak.cc's operator new at each
// block's usable size, around each call by ../common/peak_loop.h.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/alloc_peak.h"
#include "bench/common/peak_loop.h"
#include "receiver/elasticsearchreceiver/internal/model/model.h"
#include "receiver/elasticsearchreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace es = quarnel::elasticsearchreceiver;
namespace allocpeak = quarnel::allocpeak;
namespace bu = quarnel::benchutil;

namespace {

std::string Index(int i) {
  const std::string n = std::to_string(i);
  return "\"logs-" + n + R"(":{"primaries":{"docs":{"count":)" + n + R"(}},"total":{"docs":{"count":)" +
         std::to_string(2 * i) + "}}}";
}

const std::string& Answer(int indices) {
  static std::string a;
  static int made = -1;
  if (made != indices) {
    a.clear();
    a.shrink_to_fit();
    a.reserve(static_cast<size_t>(indices) * 90 + 256);
    a += R"({"_shards":{"total":2,"successful":2,"failed":0},"_all":{"primaries":{"docs":{"count":1}},)"
         R"("total":{"docs":{"count":2}}},"indices":{)";
    for (int i = 0; i < indices; ++i) {
      if (i) a += ",";
      a += Index(i);
    }
    a += "}}";
    made = indices;
  }
  return a;
}

// Decodes as the client does: the body handed over to the answer's record.
quarnel::Result<es::model::IndexStats> Decode(int indices) {
  std::string body = Answer(indices);
  es::model::IndexStats out;
  if (quarnel::Error err = es::model::DecodeKeeping(std::move(body), out)) return err;
  return out;
}

// The index step of a scraper of its own: the answer decoded (the body
// dropped with the answer's record), recorded, the batch emitted; none when
// it failed.
std::optional<quarnel::tmetric::Metrics> Step(benchmark::State& state, es::ElasticsearchScraper& scraper,
                                              const int& handed, int indices) {
  {
    quarnel::Result<es::model::IndexStats> stats = Decode(indices);
    if (!stats.ok() || stats->indices.size() != static_cast<size_t>(indices)) {
      state.SkipWithError("decode failed");
      return std::nullopt;
    }
    scraper.RecordIndexStats(quarnel::Context::Background(), quarnel::tcommon::Timestamp(1), *stats);
  }
  quarnel::tmetric::Metrics got = scraper.Emit();
  if (handed + got.ResourceMetrics().Len() != indices + 1) {
    state.SkipWithError("wrong batch");
    return std::nullopt;
  }
  return got;
}

// The step of 10^6 indices builds a batch of some 11 GB (README.md): run
// only with QUARNEL_BENCH_ES_MILLION=1, on a machine with the room.
void BM_LargeIndexStatsStep(benchmark::State& state) {
  const int indices = static_cast<int>(state.range(0));
  if (indices >= 1000000 && std::getenv("QUARNEL_BENCH_ES_MILLION") == nullptr) {
    state.SkipWithError("set QUARNEL_BENCH_ES_MILLION=1 to build a batch of some 11 GB");
    return;
  }
  const auto bytes = static_cast<double>(Answer(indices).size());
  quarnel::scraper::Settings set;
  es::Config cfg;
  const int none = 0;
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f, [&] { return std::make_unique<es::ElasticsearchScraper>(set, cfg); },
          [&](std::unique_ptr<es::ElasticsearchScraper>& scraper) { return Step(state, *scraper, none, indices); })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "batch");
}
BENCHMARK(BM_LargeIndexStatsStep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LargeIndexStatsStepInParts(benchmark::State& state) {
  const int indices = static_cast<int>(state.range(0));
  const auto bytes = static_cast<double>(Answer(indices).size());
  quarnel::scraper::Settings set;
  es::Config cfg;
  int handed = 0, parts = 0;
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f,
          [&] {
            auto scraper = std::make_unique<es::ElasticsearchScraper>(set, cfg);
            handed = parts = 0;
            scraper->SetEmit([&](const quarnel::Context&, quarnel::tmetric::Metrics m) {
              handed += m.ResourceMetrics().Len();
              ++parts;
              return quarnel::Error{};
            });
            return scraper;
          },
          [&](std::unique_ptr<es::ElasticsearchScraper>& scraper) { return Step(state, *scraper, handed, indices); })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "batch");
  state.counters["parts"] = parts;
}
BENCHMARK(BM_LargeIndexStatsStepInParts)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LargeIndexStatsDecode(benchmark::State& state) {
  const int indices = static_cast<int>(state.range(0));
  const auto bytes = static_cast<double>(Answer(indices).size());
  bu::PeakFigures f;
  if (!bu::PeakLoop<allocpeak::Window>(
          state, f, [] { return 0; },
          [&](int) -> std::optional<es::model::IndexStats> {
            quarnel::Result<es::model::IndexStats> stats = Decode(indices);
            if (!stats.ok() || stats->indices.size() != static_cast<size_t>(indices)) {
              state.SkipWithError("decode failed");
              return std::nullopt;
            }
            return std::move(*stats);
          })) {
    return;
  }
  bu::ReportPeak(state, bytes, f, "kept");
}
BENCHMARK(BM_LargeIndexStatsDecode)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
