/*
 * Reads every disk's counters in one call, drops the devices the name filter rejects and records
 * the rest into the metrics builder, which then emits the batch. The readers and the clock come in
 * through Ops, so the scrape logic runs the same on real or made-up data. The builder is shared by
 * successive scrapes, so each one begins with BeginScrape and ends, if the read succeeds, with
 * Emit.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/diskscraper/diskscraper.h"

#include "internal/hoststats/devices.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/precision/precision.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::diskscraper {

namespace {

using metadata::AttributeDirection;

// Reported as the failed count when the read fails; keep it equal to the number of metrics Scrape
// records.
constexpr int64_t kDiskMetrics = 7;
// Nanoseconds in a millisecond. Scale uses it to turn the kernel's milliseconds into seconds: 1500
// becomes 1.5.
constexpr uint64_t kMillisecond = 1'000'000;

}  // namespace

cfgmap::FieldList<MatchConfig> MatchConfig::Fields() {
  return {cfgmap::Field(",squash", &MatchConfig::config, "Config"),
          cfgmap::Field("devices", &MatchConfig::devices, "Devices").Doc("Device names (or patterns) to match.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig"),
          cfgmap::Field("include", &Config::include, "Include").Doc("Only these devices are reported."),
          cfgmap::Field("exclude", &Config::exclude, "Exclude").Doc("These devices are left out.")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime, .io_counters = hoststats::IOCounters, .now = metadatagen::NowUnixNanos};
}

Result<std::shared_ptr<DiskScraper>> DiskScraper::New(scraper::Settings settings, Config config, Ops ops) {
  Result<hostmetricsreceiver::NameFilter> filter = hostmetricsreceiver::NameFilter::New(
      "device", config.include.devices, config.include.config, config.exclude.devices, config.exclude.config);
  // A bad match type or pattern stops creation here, before config is moved into the scraper
  // below.
  if (!filter.ok()) return filter.error();
  return std::make_shared<DiskScraper>(std::move(settings), std::move(config), std::move(ops), std::move(*filter));
}

scraper::Scraped<tmetric::Metrics> DiskScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  // Taken once, so all points of a scrape carry the same time.
  const tcommon::Timestamp now(ops_.now());
  Result<std::vector<procparse::DiskCounters>> counters = ops_.io_counters(ctx);
  if (!counters.ok())
    return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(counters.error(), kDiskMetrics)};
  std::vector<procparse::DiskCounters>& devices = *counters;
  // Erases from this scrape's own list, so the loops below need no filter check.
  if (!filter_.Empty()) std::erase_if(devices, [this](const auto& d) { return !filter_.Keeps(d.name); });

  metadata::MetricsBuilder& mb = *mb_;
  const auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  const auto secs = [](uint64_t ms) { return precision::Scale(ms, kMillisecond); };
  // One loop per metric keeps the points of a metric in device order, with read before write; the
  // tests index points by that order.
  for (const auto& d : devices) {
    mb.RecordSystemDiskIODataPoint(now, i64(d.read_bytes), d.name, AttributeDirection::kRead);
    mb.RecordSystemDiskIODataPoint(now, i64(d.write_bytes), d.name, AttributeDirection::kWrite);
  }
  for (const auto& d : devices) {
    mb.RecordSystemDiskOperationsDataPoint(now, i64(d.read_count), d.name, AttributeDirection::kRead);
    mb.RecordSystemDiskOperationsDataPoint(now, i64(d.write_count), d.name, AttributeDirection::kWrite);
  }
  for (const auto& d : devices) mb.RecordSystemDiskIOTimeDataPoint(now, secs(d.io_time), d.name);
  for (const auto& d : devices) {
    mb.RecordSystemDiskOperationTimeDataPoint(now, secs(d.read_time), d.name, AttributeDirection::kRead);
    mb.RecordSystemDiskOperationTimeDataPoint(now, secs(d.write_time), d.name, AttributeDirection::kWrite);
  }
  for (const auto& d : devices) mb.RecordSystemDiskPendingOperationsDataPoint(now, i64(d.iops_in_progress), d.name);
  for (const auto& d : devices) mb.RecordSystemDiskWeightedIOTimeDataPoint(now, secs(d.weighted_io), d.name);
  for (const auto& d : devices) {
    mb.RecordSystemDiskMergedDataPoint(now, i64(d.merged_read_count), d.name, AttributeDirection::kRead);
    mb.RecordSystemDiskMergedDataPoint(now, i64(d.merged_write_count), d.name, AttributeDirection::kWrite);
  }
  return {mb.Emit(), Error()};
}

// Uses the fallible variant because New can return an error, which then reaches whoever creates
// the scraper.
std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewFallibleScraperFactory<Config, DiskScraper>(
      metadata::kType,
      [](const scraper::Settings& set, const Config& c) { return DiskScraper::New(set, c, DefaultOps()); });
}

}  // namespace quarnel::diskscraper
