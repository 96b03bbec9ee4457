// The host metrics receiver's `network` scraper: per-interface traffic from
// the proc root's net/dev (filtered by interface name), TCP connections by
// state from net/tcp and net/tcp6 alone (no process's descriptors are
// walked), and, when asked for, the connection-tracking table's fill and
// limit. The three steps fail independently, as partial errors counting 4,
// 1 and 2 metrics.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/filter/filterset/filterset.h"
#include "internal/hoststats/devices.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/namefilter.h"
#include "receiver/hostmetricsreceiver/internal/scraper/networkscraper/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::networkscraper {

struct MatchConfig {
  filterset::Config config{};
  std::vector<std::string> interfaces{};  // names for "strict", patterns for "regexp"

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
  std::function<Result<std::vector<procparse::InterfaceCounters>>(const Context&)> io_counters;
  std::function<Result<procparse::TcpStateCounts>(const Context&)> connections;
  std::function<Result<hoststats::ConntrackStats>(const Context&)> conntrack;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

class NetworkScraper : public hostmetricsreceiver::HostScraper<Config, metadata::MetricsBuilder, Ops> {
 public:
  // Fails on a filter that does not build ("error creating network interface
  // include filters: ...", or exclude).
  static Result<std::shared_ptr<NetworkScraper>> New(scraper::Settings settings, Config config, Ops ops);

  NetworkScraper(scraper::Settings settings, Config config, Ops ops, hostmetricsreceiver::NameFilter filter)
      : HostScraper(std::move(settings), std::move(config), std::move(ops)), filter_(std::move(filter)) {}

  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  Error RecordCounters(const Context& ctx);
  Error RecordConnections(const Context& ctx);
  Error RecordConntrack(const Context& ctx);

  hostmetricsreceiver::NameFilter filter_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::networkscraper
