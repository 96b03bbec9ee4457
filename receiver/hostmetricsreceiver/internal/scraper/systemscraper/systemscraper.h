// The host metrics receiver's `system` scraper: the host's uptime. An
// uptime that cannot be read fails the scrape outright (not partial).
#pragma once

#include <functional>
#include <memory>

#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::systemscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<uint64_t>(const Context&)> uptime;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

class SystemScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::systemscraper
