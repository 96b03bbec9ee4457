/*
 * Reads the host's CPU figures through the Ops functions and records them in the metrics builder
 * that Start made. A scrape reads the times once and uses them twice, for the time points and for
 * the utilisation calculator, which works from the change since the previous reading. Counts and
 * frequencies follow if enabled, and Emit hands over the batch. The first failing step ends the
 * scrape with a partial error.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"

#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::cpuscraper {

namespace {

using metadata::AttributeState;

constexpr int64_t kMetricsLen = 2;

// Returns a new, empty batch with the error. Points recorded before the failure are not in it:
// they stay in the builder and leave with the next Emit.
scraper::Scraped<tmetric::Metrics> Partial(Error err) {
  return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(std::move(err), kMetricsLen)};
}

// Calls f(seconds or share, state) for the eight modes, in recording order.
template <class T, class F>
void EachMode(const T& t, F&& f) {
  // T may be the times or the utilisation record, as both have these eight fields. Some fields and
  // states differ in name: irq is recorded as interrupt and iowait as wait.
  f(t.user, AttributeState::kUser);
  f(t.system, AttributeState::kSystem);
  f(t.idle, AttributeState::kIdle);
  f(t.irq, AttributeState::kInterrupt);
  f(t.nice, AttributeState::kNice);
  f(t.softirq, AttributeState::kSoftirq);
  f(t.steal, AttributeState::kSteal);
  f(t.iowait, AttributeState::kWait);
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
      .cpu_info = hoststats::CPUInfos,
      .now = metadatagen::NowUnixNanos,
  };
}

scraper::Scraped<tmetric::Metrics> CPUScraper::Scrape(const Context& ctx) {
  // The builder exists only after a successful Start, so Scrape must not run before it.
  metadata::MetricsBuilder& mb = *mb_;
  mb.BeginScrape();
  // Taken once, so that all points of a scrape carry the same timestamp.
  const tcommon::Timestamp now(ops_.now());
  Result<std::vector<hoststats::CPUTimes>> times = ops_.times(ctx);
  if (!times.ok()) return Partial(times.error());
  for (const hoststats::CPUTimes& t : *times) {
    EachMode(t, [&](double v, AttributeState st) { mb.RecordSystemCPUTimeDataPoint(now, v, t.cpu, st); });
  }
  // The callback runs once the calculator has an earlier reading to compare with, so the first
  // scrape records no utilisation.
  Error uerr = ucal_.CalculateAndRecord(
      static_cast<uint64_t>(now), *times, [&mb](uint64_t ts, const ucal::CPUUtilization& u) {
        EachMode(u, [&](double v, AttributeState st) {
          mb.RecordSystemCPUUtilizationDataPoint(tcommon::Timestamp(ts), v, u.cpu, st);
        });
      });
  // A CPU that was in the previous reading but is absent from this one ends the scrape here, after
  // its time points were recorded.
  if (uerr) return Partial(std::move(uerr));
  // The counts and the frequencies come from the same proc root as the
  // times: under a host root, the host's.
  const metadata::MetricsConfig& m = mb.Config().metrics;
  // The check comes before the read, so a disabled metric costs no read and cannot fail the
  // scrape.
  if (m.system_cpu_physical_count.enabled) {
    Result<int64_t> n = ops_.physical_count(ctx);
    if (!n.ok()) return Partial(n.error());
    mb.RecordSystemCPUPhysicalCountDataPoint(now, *n);
  }
  if (m.system_cpu_logical_count.enabled) {
    Result<int64_t> n = ops_.logical_count(ctx);
    if (!n.ok()) return Partial(n.error());
    mb.RecordSystemCPULogicalCountDataPoint(now, *n);
  }
  if (!m.system_cpu_frequency.enabled) return {mb.Emit(), {}};
  Result<std::vector<hoststats::CPUInfo>> info = ops_.cpu_info(ctx);
  if (!info.ok()) return Partial(info.error());
  for (const hoststats::CPUInfo& c : *info) {
    // Megahertz become hertz: 2400.5 gives 2,400,500,000. The "cpu" prefix turns processor number
    // 3 into cpu3, the form the time points use.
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
