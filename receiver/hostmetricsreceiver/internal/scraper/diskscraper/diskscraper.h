// The host metrics receiver's `disk` scraper: the kernel's cumulative
// per-device I/O counters (the proc root's diskstats) as seven sums per
// device, filtered by device name. A failed read is a partial error counting
// all 7 metrics, with nothing recorded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/filter/filterset/filterset.h"
#include "internal/hoststats/procparse/diskstats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/namefilter.h"
#include "receiver/hostmetricsreceiver/internal/scraper/diskscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::diskscraper {

struct MatchConfig {
  filterset::Config config{};
  std::vector<std::string> devices{};  // names for "strict", patterns for "regexp"

  static cfgmap::FieldList<MatchConfig> Fields();
};

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();
  MatchConfig include;
  MatchConfig exclude;

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<std::vector<procparse::DiskCounters>>(const Context&)> io_counters;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

class DiskScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  // Fails on a filter that does not build ("error creating device include
  // filters: ...", or exclude).
  static Result<std::shared_ptr<DiskScraper>> New(scraper::Settings settings, Config config, Ops ops);

  DiskScraper(scraper::Settings settings, Config config, Ops ops, hostmetricsreceiver::NameFilter filter)
      : HostScraper(std::move(settings), std::move(config), std::move(ops)), filter_(std::move(filter)) {}

  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  hostmetricsreceiver::NameFilter filter_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::diskscraper
