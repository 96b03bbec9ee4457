#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/systemscraper.h"

#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/scraperfactory.h"

namespace quarnel::systemscraper {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .uptime = [](const Context&) { return hoststats::Uptime(); },
             .now = metadatagen::NowUnixNanos};
}

SystemScraper::SystemScraper(scraper::Settings settings, Config config, Ops ops)
    : settings_(std::move(settings)), config_(std::move(config)), ops_(std::move(ops)) {}

Error SystemScraper::Start(const Context& ctx) {
  Result<uint64_t> boot = ops_.boot_time(ctx);
  if (!boot.ok()) return boot.error();
  mb_ = std::make_unique<metadata::MetricsBuilder>(config_.metrics_builder_config, settings_,
                                                   std::initializer_list<metadata::MetricBuilderOption>{
                                                       metadata::WithStartTime(*boot * 1'000'000'000ULL)});
  return {};
}

scraper::Scraped<tmetric::Metrics> SystemScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<uint64_t> up = ops_.uptime(ctx);
  if (!up.ok()) return {tmetric::NewMetrics(), up.error()};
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
