#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"

#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/scraperfactory.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::cpuscraper {

namespace {

using metadata::AttributeState;

constexpr int64_t kMetricsLen = 2;

scraper::Scraped<tmetric::Metrics> Partial(Error err) {
  return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(std::move(err), kMetricsLen)};
}

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{
      .boot_time = hoststats::BootTime,
      .times = hoststats::PerCPUTimes,
      .logical_count = hoststats::LogicalCPUCount,
      .physical_count = hoststats::PhysicalCPUCount,
      .cpu_info = []() -> Result<std::vector<hoststats::CPUInfo>> {
        Result<std::string> text = hoststats::ReadFile("/proc/cpuinfo");
        if (!text.ok()) return text.error();
        return hoststats::ParseCPUInfo(*text);
      },
      .now = metadatagen::NowUnixNanos,
  };
}

CPUScraper::CPUScraper(scraper::Settings settings, Config config, Ops ops)
    : settings_(std::move(settings)), config_(std::move(config)), ops_(std::move(ops)) {}

Error CPUScraper::Start(const Context& ctx) {
  Result<uint64_t> boot = ops_.boot_time(ctx);
  if (!boot.ok()) return boot.error();
  mb_ = std::make_unique<metadata::MetricsBuilder>(config_.metrics_builder_config, settings_,
                                                   std::initializer_list<metadata::MetricBuilderOption>{
                                                       metadata::WithStartTime(*boot * 1'000'000'000ULL)});
  return {};
}

scraper::Scraped<tmetric::Metrics> CPUScraper::Scrape(const Context& ctx) {
  metadata::MetricsBuilder& mb = *mb_;
  mb.BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<std::vector<hoststats::CPUTimes>> times = ops_.times(ctx);
  if (!times.ok()) return Partial(times.error());
  for (const hoststats::CPUTimes& t : *times) {
    mb.RecordSystemCPUTimeDataPoint(now, t.user, t.cpu, AttributeState::kUser);
    mb.RecordSystemCPUTimeDataPoint(now, t.system, t.cpu, AttributeState::kSystem);
    mb.RecordSystemCPUTimeDataPoint(now, t.idle, t.cpu, AttributeState::kIdle);
    mb.RecordSystemCPUTimeDataPoint(now, t.irq, t.cpu, AttributeState::kInterrupt);
    mb.RecordSystemCPUTimeDataPoint(now, t.nice, t.cpu, AttributeState::kNice);
    mb.RecordSystemCPUTimeDataPoint(now, t.softirq, t.cpu, AttributeState::kSoftirq);
    mb.RecordSystemCPUTimeDataPoint(now, t.steal, t.cpu, AttributeState::kSteal);
    mb.RecordSystemCPUTimeDataPoint(now, t.iowait, t.cpu, AttributeState::kWait);
  }
  Error uerr = ucal_.CalculateAndRecord(
      static_cast<uint64_t>(now), *times, [&mb](uint64_t ts, const ucal::CPUUtilization& u) {
        const tcommon::Timestamp t(ts);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.user, u.cpu, AttributeState::kUser);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.system, u.cpu, AttributeState::kSystem);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.idle, u.cpu, AttributeState::kIdle);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.irq, u.cpu, AttributeState::kInterrupt);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.nice, u.cpu, AttributeState::kNice);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.softirq, u.cpu, AttributeState::kSoftirq);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.steal, u.cpu, AttributeState::kSteal);
        mb.RecordSystemCPUUtilizationDataPoint(t, u.iowait, u.cpu, AttributeState::kWait);
      });
  if (uerr) return Partial(std::move(uerr));
  // The counts come from the agent's own view, never the host root.
  const Context own = Context::Background();
  const metadata::MetricsConfig& m = mb.Config().metrics;
  if (m.system_cpu_physical_count.enabled) {
    Result<int64_t> n = ops_.physical_count(own);
    if (!n.ok()) return Partial(n.error());
    mb.RecordSystemCPUPhysicalCountDataPoint(now, *n);
  }
  if (m.system_cpu_logical_count.enabled) {
    Result<int64_t> n = ops_.logical_count(own);
    if (!n.ok()) return Partial(n.error());
    mb.RecordSystemCPULogicalCountDataPoint(now, *n);
  }
  if (!m.system_cpu_frequency.enabled) return {mb.Emit(), {}};
  Result<std::vector<hoststats::CPUInfo>> info = ops_.cpu_info();
  if (!info.ok()) return Partial(info.error());
  for (const hoststats::CPUInfo& c : *info) {
    mb.RecordSystemCPUFrequencyDataPoint(now, c.mhz * 1'000'000, "cpu" + std::to_string(c.processor));
  }
  return {mb.Emit(), {}};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, CPUScraper>(
      metadata::kType,
      [](const scraper::Settings& set, const Config& c) { return std::make_shared<CPUScraper>(set, c, DefaultOps()); });
}

}  // namespace quarnel::cpuscraper
