// The host metrics receiver's `processes` scraper: processes per status
// and processes created since boot. A failure of the process list or the
// kernel statistics is a partial error counting 2 metrics, with no points.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::processesscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<hoststats::MiscStats>(const Context&)> misc;
  std::function<Result<std::vector<int64_t>>(const Context&)> processes;
  // The status names of one process, under the same proc root as the list.
  std::function<Result<std::vector<std::string>>(const Context&, int64_t pid)> status;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

// The reader's status name ("sleep") as the emitted status; 0 for names
// outside the table.
metadata::AttributeStatus StatusOf(std::string_view reader_name);

class ProcessesScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::processesscraper
