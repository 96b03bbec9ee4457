/*
 * Gathers three groups of network figures per scrape: interface counters, TCP connections by state
 * and connection-tracking totals. Scrape calls one Record method for each; a group that fails adds
 * its own number of failed metrics and does not stop the others, so partial data is still emitted.
 * New builds the interface filter first and refuses the config if that fails. Connections and
 * conntrack are skipped, without reading, when their metrics are disabled, while the interface
 * counters are read at every scrape.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/networkscraper/networkscraper.h"

#include <map>

#include "internal/hoststats/hoststats.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::networkscraper {

namespace {

using metadata::AttributeDirection;

// Metrics counted as failed when a group cannot be read; the four here are packets, dropped,
// errors and IO.
constexpr int64_t kCounterMetrics = 4;
constexpr int64_t kConnectionMetrics = 1;
constexpr int64_t kConntrackMetrics = 2;

// Data points take signed integers; values up to 2^63 - 1 pass unchanged.
int64_t I64(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

cfgmap::FieldList<MatchConfig> MatchConfig::Fields() {
  return {cfgmap::Field(",squash", &MatchConfig::config, "Config"),
          cfgmap::Field("interfaces", &MatchConfig::interfaces, "Interfaces")
              .Doc("Interface names (or patterns) to match.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig"),
          cfgmap::Field("include", &Config::include, "Include").Doc("Only these interfaces are reported."),
          cfgmap::Field("exclude", &Config::exclude, "Exclude").Doc("These interfaces are left out.")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .io_counters = hoststats::NetIOCounters,
             .connections = hoststats::TcpConnections,
             .conntrack = hoststats::Conntrack,
             .now = metadatagen::NowUnixNanos};
}

Result<std::shared_ptr<NetworkScraper>> NetworkScraper::New(scraper::Settings settings, Config config, Ops ops) {
  // Has to come before config is moved into the scraper, as it reads the include and exclude
  // settings from it.
  Result<hostmetricsreceiver::NameFilter> filter = hostmetricsreceiver::NameFilter::New(
      "network interface", config.include.interfaces, config.include.config, config.exclude.interfaces,
      config.exclude.config);
  if (!filter.ok()) return filter.error();
  return std::make_shared<NetworkScraper>(std::move(settings), std::move(config), std::move(ops), std::move(*filter));
}

Error NetworkScraper::RecordCounters(const Context& ctx) {
  const tcommon::Timestamp now(ops_.now());
  Result<std::vector<procparse::InterfaceCounters>> counters = ops_.io_counters(ctx);
  if (!counters.ok()) return Errorf("failed to read network IO stats: {}", counters.error());
  std::vector<procparse::InterfaceCounters>& ifs = *counters;
  // Filtering once, before any recording, makes all four metrics cover the same interfaces. An
  // empty filter removes nothing, so the pass is skipped.
  if (!filter_.Empty()) std::erase_if(ifs, [this](const auto& i) { return !filter_.Keeps(i.name); });
  metadata::MetricsBuilder& mb = *mb_;
  // One pass per metric, transmit before receive: two interfaces give 4 points per metric, 16 over
  // the four passes. The counters are passed on as read; no rate is computed.
  for (const auto& i : ifs) {
    mb.RecordSystemNetworkPacketsDataPoint(now, I64(i.packets_sent), i.name, AttributeDirection::kTransmit);
    mb.RecordSystemNetworkPacketsDataPoint(now, I64(i.packets_recv), i.name, AttributeDirection::kReceive);
  }
  for (const auto& i : ifs) {
    mb.RecordSystemNetworkDroppedDataPoint(now, I64(i.dropout), i.name, AttributeDirection::kTransmit);
    mb.RecordSystemNetworkDroppedDataPoint(now, I64(i.dropin), i.name, AttributeDirection::kReceive);
  }
  for (const auto& i : ifs) {
    mb.RecordSystemNetworkErrorsDataPoint(now, I64(i.errout), i.name, AttributeDirection::kTransmit);
    mb.RecordSystemNetworkErrorsDataPoint(now, I64(i.errin), i.name, AttributeDirection::kReceive);
  }
  for (const auto& i : ifs) {
    mb.RecordSystemNetworkIODataPoint(now, I64(i.bytes_sent), i.name, AttributeDirection::kTransmit);
    mb.RecordSystemNetworkIODataPoint(now, I64(i.bytes_recv), i.name, AttributeDirection::kReceive);
  }
  return {};
}

Error NetworkScraper::RecordConnections(const Context& ctx) {
  // A disabled metric returns success without touching the clock or the reader, so it cannot cause
  // a partial error.
  if (!config_.metrics_builder_config.metrics.system_network_connections.enabled) return {};
  const tcommon::Timestamp now(ops_.now());
  Result<procparse::TcpStateCounts> counts = ops_.connections(ctx);
  if (!counts.ok()) return Errorf("failed to read TCP connections: {}", counts.error());
  // Every named state at every scrape, 0 when no connection is in it; the
  // unknown codes only when some socket has one.
  for (size_t i = 0; i < procparse::kTcpStateNames.size(); ++i) {
    // by_state and kTcpStateNames share one index, so their order has to stay in step.
    const uint64_t n = counts->by_state[i];
    if (i == 0 && n == 0) continue;
    mb_->RecordSystemNetworkConnectionsDataPoint(now, I64(n), metadata::AttributeProtocol::kTCP,
                                                 procparse::kTcpStateNames[i]);
  }
  return {};
}

Error NetworkScraper::RecordConntrack(const Context& ctx) {
  const metadata::MetricsConfig& m = config_.metrics_builder_config.metrics;
  // One read serves both metrics, so either being enabled is enough; with both off the reader is
  // not called.
  if (!m.system_network_conntrack_count.enabled && !m.system_network_conntrack_max.enabled) return {};
  const tcommon::Timestamp now(ops_.now());
  Result<hoststats::ConntrackStats> st = ops_.conntrack(ctx);
  if (!st.ok()) return Errorf("failed to read conntrack info: {}", st.error());
  mb_->RecordSystemNetworkConntrackCountDataPoint(now, st->count);
  mb_->RecordSystemNetworkConntrackMaxDataPoint(now, st->max);
  return {};
}

scraper::Scraped<tmetric::Metrics> NetworkScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  scrapererror::ScrapeErrors errs;
  // An Error tests true when it holds a failure. If the counters and conntrack both fail, 4 and 2
  // metrics are added as failed and the connection points are still emitted.
  if (Error err = RecordCounters(ctx)) errs.AddPartial(kCounterMetrics, std::move(err));
  if (Error err = RecordConnections(ctx)) errs.AddPartial(kConnectionMetrics, std::move(err));
  if (Error err = RecordConntrack(ctx)) errs.AddPartial(kConntrackMetrics, std::move(err));
  return {mb_->Emit(), errs.Combine()};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  // The fallible variant fits New, which returns a Result: a filter that cannot be built surfaces
  // when the scraper is created, not at its first scrape.
  return hostmetricsreceiver::NewFallibleScraperFactory<Config, NetworkScraper>(
      metadata::kType,
      [](const scraper::Settings& set, const Config& c) { return NetworkScraper::New(set, c, DefaultOps()); });
}

}  // namespace quarnel::networkscraper
