/*
 * Turns the host's swap table and vmstat counters into paging metrics. Scrape opens a round on the
 * shared builder mb_, runs the usage half and then the counter half, and emits whatever the two
 * recorded together with their combined errors. The halves share only mb_ and the injected ops_;
 * each takes its own timestamp and reads its source before recording, so a failed read leaves no
 * points from that half. NewFactory wires in DefaultOps, while tests can pass an Ops of their own.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/pagingscraper/pagingscraper.h"

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::pagingscraper {

namespace {

using metadata::AttributeDirection;
using metadata::AttributeState;
using metadata::AttributeType;

// Metrics lost when one half fails: usage and utilization, or operations and faults. Both failing
// adds up to 4.
constexpr int64_t kHalfMetrics = 2;

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Result<std::vector<hoststats::PageFileStats>> GetPageFileStats(const Context& ctx) {
  // HOST_PROC, looked up through the context, replaces /proc, so a context carrying a host root
  // reads that root's table. The same path goes to the parser so that its errors name the file
  // really read.
  const std::string path = hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {"swaps"});
  Result<std::string> text = hoststats::ReadFile(path);
  if (!text.ok()) return text.error();
  return hoststats::ParseSwaps(*text, path);
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .page_file_stats = GetPageFileStats,
             .swap_memory = hoststats::SwapMemory,
             .now = metadatagen::NowUnixNanos};
}

Error PagingScraper::ScrapePagingUsageMetric(const Context& ctx) {
  const tcommon::Timestamp now(ops_.now());
  Result<std::vector<hoststats::PageFileStats>> stats = ops_.page_file_stats(ctx);
  if (!stats.ok()) return Errorf("failed to read page file stats: {}", stats.error());
  metadata::MetricsBuilder& mb = *mb_;
  for (const hoststats::PageFileStats& p : *stats) {
    mb.RecordSystemPagingUsageDataPoint(now, static_cast<int64_t>(p.used_bytes), p.device_name, AttributeState::kUsed);
    mb.RecordSystemPagingUsageDataPoint(now, static_cast<int64_t>(p.free_bytes), p.device_name, AttributeState::kFree);
    // Cached bytes are optional; without them a device gets two points, used and free, not three.
    if (p.cached_bytes) {
      mb.RecordSystemPagingUsageDataPoint(now, static_cast<int64_t>(*p.cached_bytes), p.device_name,
                                          AttributeState::kCached);
    }
  }
  for (const hoststats::PageFileStats& p : *stats) {
    // Dividing as doubles keeps the fraction, 262144 of 1048576 KiB giving 0.25, and lets an empty
    // device of size zero yield NaN (0 / 0) where integer division would be undefined.
    const auto total = static_cast<double>(p.total_bytes);
    mb.RecordSystemPagingUtilizationDataPoint(now, static_cast<double>(p.used_bytes) / total, p.device_name,
                                              AttributeState::kUsed);
    mb.RecordSystemPagingUtilizationDataPoint(now, static_cast<double>(p.free_bytes) / total, p.device_name,
                                              AttributeState::kFree);
    if (p.cached_bytes) {
      mb.RecordSystemPagingUtilizationDataPoint(now, static_cast<double>(*p.cached_bytes) / total, p.device_name,
                                                AttributeState::kCached);
    }
  }
  return {};
}

Error PagingScraper::ScrapePagingMetrics(const Context& ctx) {
  const tcommon::Timestamp now(ops_.now());
  Result<hoststats::SwapStats> s = ops_.swap_memory(ctx);
  if (!s.ok()) return Errorf("failed to read swap info: {}", s.error());
  metadata::MetricsBuilder& mb = *mb_;
  const auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  // Swap-ins and swap-outs count as major operations, the general page-in and page-out counters as
  // minor.
  mb.RecordSystemPagingOperationsDataPoint(now, i64(s->sin), AttributeDirection::kPageIn, AttributeType::kMajor);
  mb.RecordSystemPagingOperationsDataPoint(now, i64(s->sout), AttributeDirection::kPageOut, AttributeType::kMajor);
  mb.RecordSystemPagingOperationsDataPoint(now, i64(s->pgin), AttributeDirection::kPageIn, AttributeType::kMinor);
  mb.RecordSystemPagingOperationsDataPoint(now, i64(s->pgout), AttributeDirection::kPageOut, AttributeType::kMinor);
  mb.RecordSystemPagingFaultsDataPoint(now, i64(s->pgmajfault), AttributeType::kMajor);
  // pgfault includes the major faults, so they are subtracted: 100 faults of which 3 are major
  // leave 97 minor.
  mb.RecordSystemPagingFaultsDataPoint(now, i64(s->pgfault - s->pgmajfault), AttributeType::kMinor);
  return {};
}

scraper::Scraped<tmetric::Metrics> PagingScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  scrapererror::ScrapeErrors errs;
  // A failed half is only noted here; the other still runs and its points are still emitted.
  if (Error err = ScrapePagingUsageMetric(ctx)) errs.AddPartial(kHalfMetrics, std::move(err));
  if (Error err = ScrapePagingMetrics(ctx)) errs.AddPartial(kHalfMetrics, std::move(err));
  return {mb_->Emit(), errs.Combine()};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, PagingScraper>(
      metadata::kType, [](const scraper::Settings& set, const Config& c) {
        return std::make_shared<PagingScraper>(set, c, DefaultOps());
      });
}

}  // namespace quarnel::pagingscraper
