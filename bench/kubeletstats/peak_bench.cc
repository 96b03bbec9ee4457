// The heap one scrape of a large node needs: a summary of 20,000 pods with
// 10 containers each (57 MB), served by the fake kubelet and read by the receiver's
// scraper over loopback, decoded and turned into its batch of metrics. On
// the agent's allocator (jemalloc): "peak_over_body" is the scraping
// thread's peak of live heap bytes during the scrape over the body's bytes.
// The scraper is given an emit function, as the controller gives it, that
// drops each part handed on (as a sent one is). BM_PeakOfScrapeWithPods
// reads the node's pod list too (57.9 MB), for the container.id attribute.
// BM_PeakFromBody does the same from the body already in hand (decode and
// accumulation only, pod by pod and in parts as the scraper does), BM_PeakOfDecode the
// decode into a whole summary's records alone, BM_PeakOfDecodeEach the
// decode with nothing kept (the decoder's own memory).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/common/heap_peak.h"
#include "bench/common/peak_loop.h"
#include "internal/kubelet/client.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/rest.h"
#include "receiver/kubeletstatsreceiver/scraper.h"

namespace ksr = quarnel::kubeletstatsreceiver;
namespace kt = quarnel::kubelet::kubelettest;
namespace bu = quarnel::benchutil;

namespace {

constexpr int kPods = 20000;
constexpr int kContainers = 10;

// A node summary of 57 MB: each container with its CPU and memory
// figures, each pod with its own, as a large node's kubelet reports them.
const std::string& Body() {
  static const std::string body = [] {
    const std::string t = "2026-01-01T10:00:00Z";
    std::string o = R"({"node":{"nodeName":"node-1","startTime":")" + t + R"(","cpu":{"time":")" + t +
                    R"(","usageNanoCores":1500000000,"usageCoreNanoSeconds":9000000000000},)"
                    R"("memory":{"time":")" +
                    t + R"(","availableBytes":1000000,"usageBytes":2000000,"workingSetBytes":1500000}},"pods":[)";
    for (int p = 0; p < kPods; ++p) {
      if (p > 0) o += ',';
      o += fmt::format(R"({{"podRef":{{"name":"{}","namespace":"shop","uid":"{}"}},"startTime":"{}","containers":[)",
                       kt::PodName(p), kt::PodUID(p), t);
      for (int c = 0; c < kContainers; ++c) {
        if (c > 0) o += ',';
        o += fmt::format(
            R"({{"name":"{}","startTime":"{}","cpu":{{"time":"{}","usageNanoCores":{},"usageCoreNanoSeconds":{}}},)"
            R"("memory":{{"usageBytes":{},"workingSetBytes":{},"rssBytes":{},"pageFaults":{}}}}})",
            kt::ContainerName(c), t, t, 1000000 + p, 50000000000 + p * 13, 30000000 + c, 20000000 + c, 10000000 + c,
            1000 + p);
      }
      o += fmt::format(R"(],"cpu":{{"time":"{}","usageNanoCores":{},"usageCoreNanoSeconds":{}}},)"
                       R"("memory":{{"time":"{}","usageBytes":{},"workingSetBytes":{}}}}})",
                       t, 10000000 + p, 500000000000 + p, t, 300000000 + p, 200000000 + p);
    }
    return o + "]}";
  }();
  return body;
}

void Report(benchmark::State& state, uint64_t peak, uint64_t points) {
  const double body = static_cast<double>(Body().size());
  state.counters["body_mb"] = body / 1e6;
  state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_over_body"] = static_cast<double>(peak) / body;
  state.counters["points"] = static_cast<double>(points);
}

// A first scrape of KubeletScraper against the fake kubelet; with
// with_pods, the pod list of the same node served and read too (the
// container.id attribute needs it).
void PeakOfScrape(benchmark::State& state, bool with_pods) {
  if (!bu::HeapPeakAvailable()) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  kt::FakeKubelet kubelet({.mode = kt::FakeKubelet::Mode::kPlain});
  kubelet.SetSummary(Body());
  ksr::ScraperOptions opts;
  if (with_pods) {
    const std::string pods = kt::PodListJSON({.pods = kPods, .containers_per_pod = kContainers});
    state.counters["pod_list_mb"] = static_cast<double>(pods.size()) / 1e6;
    kubelet.SetPods(pods);
    opts.extra_metadata_labels = {"container.id"};
  }
  quarnel::kubelet::ClientConfig cfg;
  cfg.api_config.auth_type = "none";
  auto provider = quarnel::kubelet::NewClientProvider(kubelet.HostPort(), cfg, quarnel::Logger());
  auto client = (*provider)->BuildClient();
  if (!client.ok()) {
    state.SkipWithError("no client");
    return;
  }
  const quarnel::scraper::Settings set;
  uint64_t in_parts = 0, points = 0;
  bu::PeakFigures f;
  // A scraper of its own each time: the first scrape of a node, whose
  // records grow from nothing.
  const bool done = bu::PeakLoop<bu::HeapPeakWindow>(
      state, f,
      [&] {
        auto s = std::make_unique<ksr::KubeletScraper>(ksr::kubelet::NewRestClient(*client), set, opts,
                                                       ksr::metadata::NewDefaultMetricsBuilderConfig(), "node-1");
        // As the controller's: each part handed on and dropped (sent).
        in_parts = 0;
        s->SetEmit([&](const quarnel::Context&, quarnel::tmetric::Metrics part) {
          in_parts += static_cast<uint64_t>(part.DataPointCount());
          return quarnel::Error{};
        });
        return s;
      },
      [&](std::unique_ptr<ksr::KubeletScraper>& s) -> std::optional<quarnel::tmetric::Metrics> {
        quarnel::scraper::Scraped<quarnel::tmetric::Metrics> out = s->Scrape(quarnel::Context::Background());
        if (out.err) {
          state.SkipWithError("scrape failed");
          return std::nullopt;
        }
        points = in_parts + static_cast<uint64_t>(out.data.DataPointCount());
        return std::move(out.data);
      });
  if (done) Report(state, static_cast<uint64_t>(f.peak), points);
}

void BM_PeakOfScrape(benchmark::State& state) { PeakOfScrape(state, false); }
BENCHMARK(BM_PeakOfScrape)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PeakOfScrapeWithPods(benchmark::State& state) { PeakOfScrape(state, true); }
BENCHMARK(BM_PeakOfScrapeWithPods)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PeakFromBody(benchmark::State& state) {
  if (!bu::HeapPeakAvailable()) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  const std::string& body = Body();
  const auto mbc = ksr::metadata::NewDefaultMetricsBuilderConfig();
  const quarnel::scraper::Settings set;
  const ksr::kubelet::Metadata meta({}, std::nullopt, {}, {});
  const quarnel::Logger log;
  uint64_t points = 0;
  bu::PeakFigures f;
  const bool done = bu::PeakLoop<bu::HeapPeakWindow>(
      state, f, [] { return 0; },
      [&](int) -> std::optional<quarnel::tmetric::Metrics> {
        ksr::kubelet::MetricsBuilders mbs{
            ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set),
            ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set)};
        ksr::kubelet::CPUUsageCalculator calc;
        ksr::kubelet::SummaryDecoder decoder;
        for (auto* mb : {&mbs.node, &mbs.pod, &mbs.container, &mbs.other}) mb->BeginScrape();
        quarnel::tmetric::Metrics out = quarnel::tmetric::NewMetrics();
        ksr::kubelet::ScrapeAccumulator acc(log, meta, {}, mbs, calc, out);
        size_t pods = 0;
        points = 0;
        if (quarnel::Error err = decoder.DecodeEach(
                body, [&](const ksr::kubelet::NodeStats& n) { acc.Node(n); },
                [&](const ksr::kubelet::PodStats& p) {
                  acc.Pod(p);
                  if (++pods % ksr::kPodsPerPart == 0) {
                    points += static_cast<uint64_t>(acc.TakePart().DataPointCount());
                  }
                })) {
          state.SkipWithError("decode failed");
          return std::nullopt;
        }
        acc.Finish();
        points += static_cast<uint64_t>(out.DataPointCount());
        return out;
      });
  if (done) Report(state, static_cast<uint64_t>(f.peak), points);
}
BENCHMARK(BM_PeakFromBody)->Unit(benchmark::kMillisecond)->Iterations(2);

// The decode alone: the body into the receiver's summary records.
void BM_PeakOfDecode(benchmark::State& state) {
  if (!bu::HeapPeakAvailable()) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  const std::string& body = Body();
  bu::PeakFigures f;
  const bool done = bu::PeakLoop<bu::HeapPeakWindow>(
      state, f, [] { return 0; },
      [&](int) -> std::optional<ksr::kubelet::Summary> {
        ksr::kubelet::SummaryDecoder decoder;
        ksr::kubelet::Summary summary;
        if (quarnel::Error err = decoder.DecodeInto(body, summary)) {
          state.SkipWithError("decode failed");
          return std::nullopt;
        }
        return summary;
      });
  if (done) Report(state, static_cast<uint64_t>(f.peak), 0);
}
BENCHMARK(BM_PeakOfDecode)->Unit(benchmark::kMillisecond)->Iterations(2);

// The decode walking every pod with nothing kept: the decoder's buffers.
void BM_PeakOfDecodeEach(benchmark::State& state) {
  if (!bu::HeapPeakAvailable()) {
    state.SkipWithError("not on jemalloc");
    return;
  }
  const std::string& body = Body();
  uint64_t pods = 0;
  bu::PeakFigures f;
  const bool done = bu::PeakLoop<bu::HeapPeakWindow>(
      state, f, [] { return 0; },
      [&](int) -> std::optional<uint64_t> {
        ksr::kubelet::SummaryDecoder decoder;
        pods = 0;
        if (quarnel::Error err = decoder.DecodeEach(
                body, [](const ksr::kubelet::NodeStats&) {}, [&](const ksr::kubelet::PodStats&) { ++pods; })) {
          state.SkipWithError("decode failed");
          return std::nullopt;
        }
        return pods;
      });
  if (!done) return;
  Report(state, static_cast<uint64_t>(f.peak), 0);
  state.counters["pods"] = static_cast<double>(pods);
}
BENCHMARK(BM_PeakOfDecodeEach)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
