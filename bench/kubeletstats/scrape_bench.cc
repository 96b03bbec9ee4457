// One scrape of a node's summary: the body decoded pod by pod and each pod
// accumulated with the default metrics as it is decoded (as the receiver
// does), into one batch, and the batch dropped; against simdjson parsing
// the same body into its tree alone (the floor of any decoder). The
// argument is the number of pods (two containers each, two volumes each);
// compare the two bytes-per-second figures of one run. "peak_rss_mb" is
// the process's peak resident set after the run.
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/common/cpu_clock.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tmetric/metrics.h"

namespace ksr = quarnel::kubeletstatsreceiver;
namespace kt = quarnel::kubelet::kubelettest;

namespace {

// One scrape as the receiver makes it: each pod accumulated as decoded.
quarnel::Error Scrape(ksr::kubelet::SummaryDecoder& decoder, const std::string& body,
                      const ksr::kubelet::Metadata& meta, ksr::kubelet::MetricsBuilders& mbs,
                      ksr::kubelet::CPUUsageCalculator& calc, const quarnel::Logger& log,
                      quarnel::tmetric::Metrics& out) {
  for (auto* mb : {&mbs.node, &mbs.pod, &mbs.container, &mbs.other}) mb->BeginScrape();
  ksr::kubelet::ScrapeAccumulator acc(log, meta, {}, mbs, calc, out);
  if (quarnel::Error err = decoder.DecodeEach(
          body, [&](const ksr::kubelet::NodeStats& n) { acc.Node(n); },
          [&](const ksr::kubelet::PodStats& p) { acc.Pod(p); })) {
    return err;
  }
  acc.Finish();
  return {};
}

std::string Body(int pods) { return kt::SummaryJSON({.pods = pods, .containers_per_pod = 2}, {.tick = 3}); }

double PeakRSSMB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

// With QUARNEL_BENCH_BATCH_JSON set, the batch of one more scrape, as
// OTLP/JSON, goes to that file with the pod count appended to its name (to
// check that a change leaves the output the same).
void WriteBatchJSON(int pods, const quarnel::tmetric::Metrics& md) {
  const char* path = std::getenv("QUARNEL_BENCH_BATCH_JSON");
  if (path == nullptr) return;
  auto bytes = quarnel::tmetric::JSONMarshaler().MarshalMetrics(md);
  std::ofstream(std::string(path) + "." + std::to_string(pods), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

void BM_Scrape(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  const auto mbc = ksr::metadata::NewDefaultMetricsBuilderConfig();
  const quarnel::scraper::Settings set;
  ksr::kubelet::MetricsBuilders mbs{ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set),
                                    ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set)};
  ksr::kubelet::CPUUsageCalculator calc;
  ksr::kubelet::SummaryDecoder decoder;
  const ksr::kubelet::Metadata meta({}, std::nullopt, {}, {});
  const quarnel::Logger log;
  int64_t points = 0;
  for (auto _ : state) {
    quarnel::tmetric::Metrics out = quarnel::tmetric::NewMetrics();
    if (quarnel::Error err = Scrape(decoder, body, meta, mbs, calc, log, out)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    if (points == 0) points = out.DataPointCount();
  }
  if (std::getenv("QUARNEL_BENCH_BATCH_JSON") != nullptr) {
    quarnel::tmetric::Metrics out = quarnel::tmetric::NewMetrics();
    if (!Scrape(decoder, body, meta, mbs, calc, log, out)) WriteBatchJSON(static_cast<int>(state.range(0)), out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["points"] = static_cast<double>(points);
  state.counters["peak_rss_mb"] = PeakRSSMB();
}
BENCHMARK(BM_Scrape)->Arg(110)->Arg(500)->Unit(benchmark::kMicrosecond);

// The parse alone and the scrape turn about in every iteration, each timed
// on the thread's CPU clock: "parse_over_scrape" is the scrape's speed as a
// share of the parse's (load on a shared machine moves both alike).
void BM_ScrapeTurnAboutWithParse(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  const auto mbc = ksr::metadata::NewDefaultMetricsBuilderConfig();
  const quarnel::scraper::Settings set;
  ksr::kubelet::MetricsBuilders mbs{ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set),
                                    ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set)};
  ksr::kubelet::CPUUsageCalculator calc;
  ksr::kubelet::SummaryDecoder decoder;
  const ksr::kubelet::Metadata meta({}, std::nullopt, {}, {});
  const quarnel::Logger log;
  simdjson::dom::parser parser;
  double parse = 0, scrape = 0;
  for (auto _ : state) {
    const double t0 = quarnel::benchutil::ThreadCpuSeconds();
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
    const double t1 = quarnel::benchutil::ThreadCpuSeconds();
    quarnel::tmetric::Metrics out = quarnel::tmetric::NewMetrics();
    if (quarnel::Error err = Scrape(decoder, body, meta, mbs, calc, log, out)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    const double t2 = quarnel::benchutil::ThreadCpuSeconds();
    parse += t1 - t0;
    scrape += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["scrape_ms"] = scrape / n * 1e3;
  state.counters["parse_over_scrape"] = scrape > 0 ? parse / scrape : 0;
  state.counters["peak_rss_mb"] = PeakRSSMB();
}
BENCHMARK(BM_ScrapeTurnAboutWithParse)->Arg(110)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_SimdjsonParseOnly(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SimdjsonParseOnly)->Arg(110)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
