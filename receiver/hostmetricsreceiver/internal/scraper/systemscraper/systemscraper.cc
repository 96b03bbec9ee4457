/*
 * Reads the host's uptime through replaceable Ops functions and records it as one data point per
 * scrape, and builds the factory that makes such scrapers with the real DefaultOps.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/systemscraper.h"

#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"

namespace quarnel::systemscraper {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .uptime = [](const Context&) { return hoststats::Uptime(); },
             .now = metadatagen::NowUnixNanos};
}

scraper::Scraped<tmetric::Metrics> SystemScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<uint64_t> up = ops_.uptime(ctx);
  // The error goes out with a new, empty batch, and nothing is recorded or emitted.
  if (!up.ok()) return {tmetric::NewMetrics(), up.error()};
  // The uptime arrives as an integer and is recorded as a double, so 12345 becomes 12345.0.
  mb_->RecordSystemUptimeDataPoint(now, static_cast<double>(*up));
  return {mb_->Emit(), {}};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, SystemScraper>(
      metadata::kType, [](const scraper::Settings& set, const Config& c) {
        return std::make_shared<SystemScraper>(set, c, DefaultOps());
      });
}

}  // namespace quarnel::systemscraper
