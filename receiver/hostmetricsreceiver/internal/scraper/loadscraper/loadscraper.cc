/*
 * Each scrape takes a timestamp, reads the three load averages through the functions in Ops,
 * divides them by the CPU count if configured and hands them to the metrics builder. NewFactory
 * wires in DefaultOps, while a caller that constructs the scraper directly can pass other Ops. A
 * failed read returns before anything is recorded, so it leaves no points behind.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/loadscraper/loadscraper.h"

#include "internal/base/thread.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::loadscraper {

namespace {

// All three averages come from one read, so a failure counts all of them, even those disabled in
// the config.
constexpr int64_t kMetricsLen = 3;

// Counted once at process start; at least 1.
int64_t AffinityCPUs() {
  static const int64_t kCPUs = static_cast<int64_t>(UsableCPUs());
  return kCPUs;
}

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("cpu_average", &Config::cpu_average).Doc("Divide the load averages by the number of CPUs."),
          cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .load = hoststats::LoadAverage,
             .now = metadatagen::NowUnixNanos,
             .cpus = AffinityCPUs()};
}

scraper::Scraped<tmetric::Metrics> LoadScraper::Scrape(const Context& ctx) {
  metadata::MetricsBuilder& mb = *mb_;
  mb.BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<hoststats::LoadAvg> l = ops_.load(ctx);
  if (!l.ok()) return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(l.error(), kMetricsLen)};
  hoststats::LoadAvg avg = *l;
  if (config_.cpu_average) {
    // cpus has to be at least 1, as it is the divisor: a load1 of 2.0 on 4 CPUs becomes 0.5.
    const auto n = static_cast<double>(ops_.cpus);
    avg.load1 /= n;
    avg.load5 /= n;
    avg.load15 /= n;
  }
  mb.RecordSystemCPULoadAverage1mDataPoint(now, avg.load1);
  mb.RecordSystemCPULoadAverage5mDataPoint(now, avg.load5);
  mb.RecordSystemCPULoadAverage15mDataPoint(now, avg.load15);
  return {mb.Emit(), {}};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, LoadScraper>(
      metadata::kType, [](const scraper::Settings& set, const Config& c) {
        return std::make_shared<LoadScraper>(set, c, DefaultOps());
      });
}

}  // namespace quarnel::loadscraper
