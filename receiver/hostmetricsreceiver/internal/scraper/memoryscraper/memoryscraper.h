// The host metrics receiver's `memory` scraper: usage and utilisation by
// state, the limit, the page size and the Linux memory and huge-page
// metrics. Errors are partial, counting 2 metrics; a total of 0 is
// "invalid total memory: 0".
#pragma once

#include <functional>
#include <memory>

#include "internal/hoststats/parse.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/memoryscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::memoryscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<hoststats::MemInfo>(const Context&)> virtual_memory;
  std::function<uint64_t()> now;
  int64_t page_size = 4096;
};
Ops DefaultOps();

// The sentinel of a record whose total is 0.
const Error& ErrInvalidTotalMem();

class MemoryScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::memoryscraper
