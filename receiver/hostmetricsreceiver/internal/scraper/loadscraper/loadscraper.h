// The host metrics receiver's `load` scraper: the 1-, 5- and 15-minute load
// averages, optionally per logical CPU (`cpu_average`). A reader failure
// is a partial scrape error counting 3 metrics.
#pragma once

#include <functional>
#include <memory>

#include "internal/hoststats/parse.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/loadscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::loadscraper {

struct Config {
  bool cpu_average = false;
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<hoststats::LoadAvg>(const Context&)> load;
  std::function<uint64_t()> now;
  int64_t cpus = 1;  // logical CPUs of the process's affinity mask
};
Ops DefaultOps();

class LoadScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::loadscraper
