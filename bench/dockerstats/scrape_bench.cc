// One scrape of 500 containers: each container's stats document (the
// cgroup v1 fixture, ~3 KB, its id and counters varied) decoded into the
// container's sample of the scrape before (as the receiver keeps them),
// recorded with the default metrics and its resource, and the batch
// emitted; against
// simdjson parsing the same 500 documents into its tree alone (the floor of
// any decoder). Compare the two items-per-second figures of one run.
#include <time.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/common/cpu_clock.h"
#include "internal/docker/decode.h"
#include "receiver/dockerstatsreceiver/record.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace dsr = quarnel::dockerstatsreceiver;
namespace docker = quarnel::docker;

namespace {

constexpr int kContainers = 500;

std::string Read(const std::string& name) {
  std::ifstream in(std::string(DOCKER_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Fixture {
  std::vector<std::string> documents;
  std::vector<docker::Container> containers;
};

const Fixture& Fixtures() {
  static const Fixture f = [] {
    Fixture out;
    const std::string stats = Read("stats_cgroupv1.json");
    const std::string inspect = Read("inspect.json");
    const std::string id = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    for (int i = 0; i < kContainers; ++i) {
      std::string own = id.substr(0, id.size() - 6) + std::to_string(100000 + i);
      out.documents.push_back(Replace(Replace(stats, id, own), "400000000", std::to_string(400000000 + i)));
      quarnel::Result<docker::ContainerJSON> c = docker::DecodeInspect(Replace(inspect, id, own));
      out.containers.push_back({std::make_shared<const docker::ContainerJSON>(c.ok() ? *c : docker::ContainerJSON{}),
                                std::make_shared<const docker::EnvMap>(
                                    docker::ContainerEnvToMap(c.ok() ? c->config.env : std::vector<std::string>{}))});
    }
    return out;
  }();
  return f;
}

void BM_ScrapeRecording(benchmark::State& state) {
  const Fixture& f = Fixtures();
  dsr::metadata::MetricsBuilder mb(dsr::metadata::NewDefaultMetricsBuilderConfig(), quarnel::scraper::Settings{});
  dsr::ContainerResources resources;
  std::vector<docker::StatsJSON> samples(kContainers);
  const int64_t now = 1798441210000000000;
  for (auto _ : state) {
    mb.BeginScrape();
    dsr::StateCounts counts;
    for (int i = 0; i < kContainers; ++i) {
      if (docker::DecodeStatsInto(f.documents[i], f.documents[i].capacity(), samples[i])) {
        state.SkipWithError("decode failed");
        return;
      }
      (void)dsr::RecordContainerStats(mb, now, samples[i], f.containers[i], {}, counts, &resources);
    }
    dsr::RecordStateCounts(mb, now, counts);
    resources.ForgetUnused();
    quarnel::tmetric::Metrics md = mb.Emit();
    if (md.ResourceMetrics().Len() != kContainers) state.SkipWithError("wrong resource count");
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_ScrapeRecording);

// The decoding share of the scrape: the same documents decoded alone, into
// the samples of the round before.
void BM_DecodeAlone(benchmark::State& state) {
  const Fixture& f = Fixtures();
  std::vector<docker::StatsJSON> samples(kContainers);
  for (auto _ : state) {
    for (int i = 0; i < kContainers; ++i) {
      if (docker::DecodeStatsInto(f.documents[i], f.documents[i].capacity(), samples[i])) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(samples[i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_DecodeAlone);

void BM_SimdjsonParseAlone(benchmark::State& state) {
  const Fixture& f = Fixtures();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (int i = 0; i < kContainers; ++i) {
      simdjson::dom::element root;
      if (parser.parse(f.documents[i]).get(root) != simdjson::SUCCESS) {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_SimdjsonParseAlone);

// The two sides of the goal taken turn about in every iteration, each
// timed on the thread's CPU clock: load that comes and goes on a shared
// machine weighs on both alike. `parse_over_scrape` is the parse alone's
// time over the scrape's (the scrape's speed as a share of the parse's).
void BM_ScrapeTurnAboutWithParse(benchmark::State& state) {
  const Fixture& f = Fixtures();
  dsr::metadata::MetricsBuilder mb(dsr::metadata::NewDefaultMetricsBuilderConfig(), quarnel::scraper::Settings{});
  dsr::ContainerResources resources;
  std::vector<docker::StatsJSON> samples(kContainers);
  simdjson::dom::parser parser;
  const int64_t now = 1798441210000000000;
  double parse_seconds = 0;
  double scrape_seconds = 0;
  for (auto _ : state) {
    const double t0 = quarnel::benchutil::ThreadCpuSeconds();
    for (int i = 0; i < kContainers; ++i) {
      simdjson::dom::element root;
      if (parser.parse(f.documents[i]).get(root) != simdjson::SUCCESS) {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(root);
    }
    const double t1 = quarnel::benchutil::ThreadCpuSeconds();
    mb.BeginScrape();
    dsr::StateCounts counts;
    for (int i = 0; i < kContainers; ++i) {
      if (docker::DecodeStatsInto(f.documents[i], f.documents[i].capacity(), samples[i])) {
        state.SkipWithError("decode failed");
        return;
      }
      (void)dsr::RecordContainerStats(mb, now, samples[i], f.containers[i], {}, counts, &resources);
    }
    dsr::RecordStateCounts(mb, now, counts);
    resources.ForgetUnused();
    quarnel::tmetric::Metrics md = mb.Emit();
    if (md.ResourceMetrics().Len() != kContainers) state.SkipWithError("wrong resource count");
    benchmark::DoNotOptimize(md);
    const double t2 = quarnel::benchutil::ThreadCpuSeconds();
    parse_seconds += t1 - t0;
    scrape_seconds += t2 - t1;
  }
  state.counters["parse_ms"] = parse_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["scrape_ms"] = scrape_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["parse_over_scrape"] = scrape_seconds > 0 ? parse_seconds / scrape_seconds : 0;
}
BENCHMARK(BM_ScrapeTurnAboutWithParse);

}  // namespace
