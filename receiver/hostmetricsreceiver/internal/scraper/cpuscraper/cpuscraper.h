// The host metrics receiver's `cpu` scraper: per-mode CPU time, utilisation
// from consecutive readings, CPU counts and frequencies.
//
// Scrape errors are partial, counting 2 failed metrics.
#pragma once

#include <functional>
#include <memory>

#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/ucal/ucal.h"
#include "scraper/scraper.h"

namespace quarnel::cpuscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

// The reader operations, replaceable in tests.
struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<std::vector<hoststats::CPUTimes>>(const Context&)> times;
  std::function<Result<int64_t>(const Context&)> logical_count;
  std::function<Result<int64_t>(const Context&)> physical_count;
  // The CPU information file under the proc root.
  std::function<Result<std::vector<hoststats::CPUInfo>>(const Context&)> cpu_info;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

class CPUScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  ucal::CPUUtilizationCalculator ucal_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::cpuscraper
