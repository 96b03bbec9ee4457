// The host metrics receiver's `system` scraper: the host's uptime. An
// uptime that cannot be read fails the scrape outright (not partial).
#pragma once

#include <functional>
#include <memory>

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

class SystemScraper {
 public:
  SystemScraper(scraper::Settings settings, Config config, Ops ops);
  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  scraper::Settings settings_;
  Config config_;
  std::unique_ptr<metadata::MetricsBuilder> mb_;
  Ops ops_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::systemscraper
