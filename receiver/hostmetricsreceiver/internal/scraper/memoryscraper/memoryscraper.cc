/*
 * Turns one memory reading per scrape into data points: usage in bytes by state, shares of the
 * total, then the limit, Linux and huge-page figures. Used works out the used state, and Share
 * guards the ratios whose numerator is a difference that can be negative. Usage is recorded before
 * the total is checked, so a reading with a total of 0 fails after its usage points have gone into
 * the builder.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/memoryscraper/memoryscraper.h"

#include <unistd.h>

#include "featuregate/registry.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/precision/precision.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::memoryscraper {

namespace {

using metadata::AttributeState;
using metadata::AttributeSystemMemoryLinuxHugepagesState;

constexpr int64_t kMetricsLen = 2;

// The used state: total - available with the gate on, total - free -
// buffers - cached with it off; not clamped (a negative difference stays).
int64_t Used(const hoststats::MemInfo& m) {
  // The gate is looked up at each call, so a change takes effect on the next one. With a total of
  // 1000 kB, 100 available, 300 free, 100 buffers and 200 cached, the result is 900 kB with the
  // gate on and 400 kB with it off.
  if (hostmetricsreceiver::metadata::UseLinuxMemAvailableGate().IsEnabled()) {
    return static_cast<int64_t>(m.total - m.available);
  }
  // The subtraction runs in unsigned arithmetic and may wrap; the cast turns the wrapped value
  // back into the negative difference. 1000 - 900 - 100 - 200 kB gives -200 kB.
  return static_cast<int64_t>(m.total - m.free - m.buffers - m.cached);
}

// A negative difference has no share of the total: 0.
double Share(int64_t part, uint64_t total) {
  // Clamped before the conversion, as a negative part cast to unsigned would be a huge number and
  // a share far above 1.
  return precision::Ratio(part < 0 ? 0 : static_cast<uint64_t>(part), total);
}

}  // namespace

const Error& ErrInvalidTotalMem() {
  // One shared object, so callers can match the error with Is even after Scrape has wrapped it
  // with the total.
  static const Error kErr = Error::Sentinel("invalid total memory");
  return kErr;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .virtual_memory = hoststats::VirtualMemory,
             .now = metadatagen::NowUnixNanos,
             .page_size = ::sysconf(_SC_PAGESIZE)};
}

scraper::Scraped<tmetric::Metrics> MemoryScraper::Scrape(const Context& ctx) {
  metadata::MetricsBuilder& mb = *mb_;
  mb.BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<hoststats::MemInfo> r = ops_.virtual_memory(ctx);
  if (!r.ok()) return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(r.error(), kMetricsLen)};
  const hoststats::MemInfo& m = *r;
  const auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  const int64_t used = Used(m);
  mb.RecordSystemMemoryUsageDataPoint(now, used, AttributeState::kUsed);
  mb.RecordSystemMemoryUsageDataPoint(now, i64(m.free), AttributeState::kFree);
  mb.RecordSystemMemoryUsageDataPoint(now, i64(m.buffers), AttributeState::kBuffered);
  mb.RecordSystemMemoryUsageDataPoint(now, i64(m.cached), AttributeState::kCached);
  mb.RecordSystemMemoryUsageDataPoint(now, i64(m.slab_reclaimable), AttributeState::kSlabReclaimable);
  mb.RecordSystemMemoryUsageDataPoint(now, i64(m.slab_unreclaimable), AttributeState::kSlabUnreclaimable);
  // The ratios below need a total other than 0. Emit is not called on this path, so the six usage
  // points above stay in the builder and go out with the next successful scrape, which then
  // carries 12.
  if (m.total == 0) {
    return {tmetric::NewMetrics(),
            scrapererror::NewPartialScrapeError(Errorf("{}: {}", ErrInvalidTotalMem(), m.total), kMetricsLen)};
  }
  const int64_t used_again = Used(m);  // the gate is read again, as for usage
  mb.RecordSystemMemoryUtilizationDataPoint(now, Share(used_again, m.total), AttributeState::kUsed);
  mb.RecordSystemMemoryUtilizationDataPoint(now, precision::Ratio(m.free, m.total), AttributeState::kFree);
  mb.RecordSystemMemoryUtilizationDataPoint(now, precision::Ratio(m.buffers, m.total), AttributeState::kBuffered);
  mb.RecordSystemMemoryUtilizationDataPoint(now, precision::Ratio(m.cached, m.total), AttributeState::kCached);
  mb.RecordSystemMemoryUtilizationDataPoint(now, precision::Ratio(m.slab_reclaimable, m.total),
                                            AttributeState::kSlabReclaimable);
  mb.RecordSystemMemoryUtilizationDataPoint(now, precision::Ratio(m.slab_unreclaimable, m.total),
                                            AttributeState::kSlabUnreclaimable);
  mb.RecordSystemMemoryLimitDataPoint(now, i64(m.total));
  mb.RecordSystemLinuxMemoryAvailableDataPoint(now, i64(m.available));
  mb.RecordSystemLinuxMemoryDirtyDataPoint(now, i64(m.dirty));
  mb.RecordSystemMemoryLinuxSharedDataPoint(now, i64(m.shared));
  mb.RecordSystemMemoryLinuxHugepagesPageSizeDataPoint(now, i64(m.huge_page_size));
  mb.RecordSystemMemoryLinuxHugepagesLimitDataPoint(now, i64(m.huge_pages_total));
  // More free pages than the total would come out negative here; usage keeps that negative count,
  // while Share turns it into 0. With 8 pages and 2 free, 6 are used.
  const int64_t huge_used = i64(m.huge_pages_total - m.huge_pages_free);
  mb.RecordSystemMemoryLinuxHugepagesUsageDataPoint(now, i64(m.huge_pages_free),
                                                    AttributeSystemMemoryLinuxHugepagesState::kFree);
  mb.RecordSystemMemoryLinuxHugepagesUsageDataPoint(now, huge_used, AttributeSystemMemoryLinuxHugepagesState::kUsed);
  mb.RecordSystemMemoryLinuxHugepagesReservedDataPoint(now, i64(m.huge_pages_reserved));
  mb.RecordSystemMemoryLinuxHugepagesSurplusDataPoint(now, i64(m.huge_pages_surplus));
  // Without huge pages there is no total to take a share of; the usage points above are still
  // recorded.
  if (m.huge_pages_total != 0) {
    mb.RecordSystemMemoryLinuxHugepagesUtilizationDataPoint(
        now, precision::Ratio(m.huge_pages_free, m.huge_pages_total), AttributeSystemMemoryLinuxHugepagesState::kFree);
    mb.RecordSystemMemoryLinuxHugepagesUtilizationDataPoint(now, Share(huge_used, m.huge_pages_total),
                                                            AttributeSystemMemoryLinuxHugepagesState::kUsed);
  }
  mb.RecordSystemMemoryPageSizeDataPoint(now, ops_.page_size);
  return {mb.Emit(), {}};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, MemoryScraper>(
      metadata::kType, [](const scraper::Settings& set, const Config& c) {
        return std::make_shared<MemoryScraper>(set, c, DefaultOps());
      });
}

}  // namespace quarnel::memoryscraper
