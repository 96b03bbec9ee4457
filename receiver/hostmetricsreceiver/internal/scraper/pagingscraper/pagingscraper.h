// The host metrics receiver's `paging` scraper: swap usage per device from
// the host's swap table ("swaps" under the proc root), and paging
// operations and faults from the host's vmstat (the kernel's counts). The two halves fail
// independently, each a partial error counting 2 metrics ("failed to read
// page file stats: ...", "failed to read swap info: ...").
#pragma once

#include <functional>
#include <memory>

#include "internal/hoststats/parse.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/pagingscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::pagingscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<uint64_t>(const Context&)> boot_time;
  std::function<Result<std::vector<hoststats::PageFileStats>>(const Context&)> page_file_stats;
  std::function<Result<hoststats::SwapStats>(const Context&)> swap_memory;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

// Reads and parses the swap table under the context's proc root.
Result<std::vector<hoststats::PageFileStats>> GetPageFileStats(const Context& ctx);

class PagingScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  using HostScraper::HostScraper;
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  Error ScrapePagingUsageMetric(const Context& ctx);
  Error ScrapePagingMetrics(const Context& ctx);
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::pagingscraper
