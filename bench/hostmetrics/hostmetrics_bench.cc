// One scrape of this machine by each host scraper, its batch encoded as an
// OTLP export request (what the pipeline does with it next).
#include <benchmark/benchmark.h>

#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/diskscraper/diskscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/filesystemscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/loadscraper/loadscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/memoryscraper/memoryscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/networkscraper/networkscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/pagingscraper/pagingscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/processesscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/processscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/systemscraper.h"
#include "tdata/otlp/batch_marshal.h"

namespace quarnel {
namespace {

// Times repeated scrapes of the running machine, including the encoding of the resulting metrics
// into protobuf bytes. ScrapeStarted holds the common loop: it starts the scraper once, outside
// the timing, then scrapes and encodes on each iteration. Scrape and ScrapeNew differ only in how
// they make the scraper, by constructor or by a New that can fail, and both hand it to that loop.
// BM_Process keeps a loop of its own because it also counts processes. The figures depend on the
// disks, mounts and processes present, so compare runs from the same machine only.
template <class S>
void ScrapeStarted(benchmark::State& state, S& s) {
  if (Error err = s.Start(Context::Background())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
    Result<std::vector<uint8_t>> out = tdata::otlp::BatchCodec<tmetric::Metrics>::MarshalProto(r.data);
    // Sums the real output sizes, since a live machine can yield a different batch on each scrape.
    // A failed encoding adds zero.
    bytes += out.ok() ? static_cast<int64_t>(out->size()) : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}

// S is named by the caller, while C and O are deduced from the arguments. The scraper is a local
// object and lives for the whole run.
template <class S, class C, class O>
void Scrape(benchmark::State& state, C cfg, O ops) {
  S s(scraper::Settings{}, std::move(cfg), std::move(ops));
  ScrapeStarted(state, s);
}

// For the scrapers made by New (their filters can fail).
template <class S, class C, class O>
void ScrapeNew(benchmark::State& state, C cfg, O ops) {
  Result<std::shared_ptr<S>> s = S::New(scraper::Settings{}, std::move(cfg), std::move(ops));
  if (!s.ok()) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  // The first star opens the Result and the second the shared pointer; s keeps the scraper alive
  // until the loop has ended.
  ScrapeStarted(state, **s);
}

void BM_CPU(benchmark::State& state) {
  cpuscraper::Config cfg;
  // Switched on explicitly on top of the default configuration, so this run also covers the
  // utilization metric.
  cfg.metrics_builder_config.metrics.system_cpu_utilization.enabled = true;
  Scrape<cpuscraper::CPUScraper>(state, cfg, cpuscraper::DefaultOps());
}
void BM_Memory(benchmark::State& state) {
  Scrape<memoryscraper::MemoryScraper>(state, memoryscraper::Config{}, memoryscraper::DefaultOps());
}
void BM_Load(benchmark::State& state) {
  Scrape<loadscraper::LoadScraper>(state, loadscraper::Config{}, loadscraper::DefaultOps());
}
void BM_Paging(benchmark::State& state) {
  Scrape<pagingscraper::PagingScraper>(state, pagingscraper::Config{}, pagingscraper::DefaultOps());
}
void BM_Processes(benchmark::State& state) {
  Scrape<processesscraper::ProcessesScraper>(state, processesscraper::Config{}, processesscraper::DefaultOps());
}
void BM_System(benchmark::State& state) {
  Scrape<systemscraper::SystemScraper>(state, systemscraper::Config{}, systemscraper::DefaultOps());
}
void BM_Disk(benchmark::State& state) {
  // Goes through ScrapeNew, as do the filesystem and network scrapers below, because New returns a
  // Result that has to be checked before use.
  ScrapeNew<diskscraper::DiskScraper>(state, diskscraper::Config{}, diskscraper::DefaultOps());
}
void BM_Filesystem(benchmark::State& state) {
  ScrapeNew<filesystemscraper::FilesystemScraper>(state, filesystemscraper::Config{}, filesystemscraper::DefaultOps());
}
void BM_Network(benchmark::State& state) {
  ScrapeNew<networkscraper::NetworkScraper>(state, networkscraper::Config{}, networkscraper::DefaultOps());
}

// Every process of this machine with the default metrics; the counter
// per_process is the CPU time of one process's share of a scrape.
void BM_Process(benchmark::State& state) {
  Result<std::shared_ptr<processscraper::ProcessScraper>> s = processscraper::ProcessScraper::New(
      scraper::Settings{}, processscraper::Config{}, processscraper::DefaultOps());
  // Start runs only if New succeeded, and its Error is true on failure, so one test covers both
  // steps.
  if (!s.ok() || (*s)->Start(Context::Background())) {
    state.SkipWithError("process scraper");
    return;
  }
  int64_t processes = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
    // Each process is one resource in the batch, so the number of resources is the number of
    // processes scraped. It is added up over the iterations because processes come and go during
    // the run.
    processes += r.data.ResourceMetrics().Len();
    Result<std::vector<uint8_t>> out = tdata::otlp::BatchCodec<tmetric::Metrics>::MarshalProto(r.data);
    benchmark::DoNotOptimize(out);
  }
  // The rate flag divides the count by the CPU time and the invert flag turns that into seconds
  // per process. With 10000 processes counted over 2 seconds, the rate is 5000 per second and the
  // counter shows 0.0002 s. Encoding is included, as it happens inside the loop.
  state.counters["per_process"] = benchmark::Counter(static_cast<double>(processes),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// No iteration count is fixed, so the library repeats each scraper until its timing is steady
// enough.
BENCHMARK(BM_CPU);
BENCHMARK(BM_Memory);
BENCHMARK(BM_Load);
BENCHMARK(BM_Paging);
BENCHMARK(BM_Processes);
BENCHMARK(BM_Process);
BENCHMARK(BM_System);
BENCHMARK(BM_Disk);
BENCHMARK(BM_Filesystem);
BENCHMARK(BM_Network);

}  // namespace
}  // namespace quarnel
