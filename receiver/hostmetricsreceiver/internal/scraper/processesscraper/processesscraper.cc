/*
 * Counts the host's processes by status and reports how many have been created. Scrape lists the
 * pids, reads the status of each through ops_, tallies them in a Counts, then corrects the tally
 * with the kernel's own totals. No point is recorded in the builder mb_ until all of that has
 * succeeded, so a failed list or statistics read returns empty metrics, while a single unreadable
 * process is merely skipped.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/processesscraper.h"

#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::processesscraper {

namespace {

using metadata::AttributeStatus;

constexpr int64_t kMetricsLen = 2;

struct Counts {
  std::map<AttributeStatus, int64_t> by_status;
  uint64_t created = 0;
};

}  // namespace

AttributeStatus StatusOf(std::string_view name) {
  // Matching is exact, and a miss returns the zero value, which Scrape turns into kUnknown. The
  // names do not map one to one by spelling: "wait" becomes kPaging.
  static constexpr std::pair<std::string_view, AttributeStatus> kTable[] = {
      {"daemon", AttributeStatus::kDaemon},     {"blocked", AttributeStatus::kBlocked},
      {"detached", AttributeStatus::kDetached}, {"idle", AttributeStatus::kIdle},
      {"lock", AttributeStatus::kLocked},       {"orphan", AttributeStatus::kOrphan},
      {"running", AttributeStatus::kRunning},   {"sleep", AttributeStatus::kSleeping},
      {"stop", AttributeStatus::kStopped},      {"wait", AttributeStatus::kPaging},
      {"system", AttributeStatus::kSystem},     {"zombie", AttributeStatus::kZombies},
  };
  for (auto [n, s] : kTable) {
    if (n == name) return s;
  }
  return AttributeStatus{};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

Ops DefaultOps() {
  return Ops{.boot_time = hoststats::BootTime,
             .misc = hoststats::Misc,
             .processes = hoststats::Pids,
             .status = hoststats::ProcessStatus,
             .now = metadatagen::NowUnixNanos};
}

scraper::Scraped<tmetric::Metrics> ProcessesScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  const tcommon::Timestamp now(ops_.now());
  Result<Counts> counts = [&]() -> Result<Counts> {
    Result<std::vector<int64_t>> pids = ops_.processes(ctx);
    if (!pids.ok()) return pids.error();
    Counts c;
    for (int64_t pid : *pids) {
      Result<std::vector<std::string>> st = ops_.status(ctx, pid);
      if (!st.ok()) continue;  // ended since the listing
      // Only the first status name counts; a missing or empty one is treated like a name outside
      // the table.
      AttributeStatus s = st->empty() || (*st)[0].empty() ? AttributeStatus{} : StatusOf((*st)[0]);
      ++c.by_status[s == AttributeStatus{} ? AttributeStatus::kUnknown : s];
    }
    Result<hoststats::MiscStats> misc = ops_.misc(ctx);
    if (!misc.ok()) return misc.error();
    // The kernel's figures replace those tallied from the processes, and both entries exist from
    // here on even when zero. This has to come before the sum: with one process seen blocked and
    // procs_blocked at 2, the sum must include 2.
    c.by_status[AttributeStatus::kBlocked] = static_cast<int64_t>(misc->procs_blocked);
    c.by_status[AttributeStatus::kRunning] = static_cast<int64_t>(misc->procs_running);
    int64_t sum = 0;
    for (const auto& [s, n] : c.by_status) sum += n;
    // Processes skipped above or absent from the list show up as a shortfall: 95 counted of 100
    // gives 5 unknown. Once the total is reached or exceeded, unknown keeps its tallied count, or
    // has no entry if none was tallied.
    if (sum < static_cast<int64_t>(misc->procs_total)) {
      c.by_status[AttributeStatus::kUnknown] = static_cast<int64_t>(misc->procs_total) - sum;
    }
    c.created = misc->procs_created;
    return c;
  }();
  if (!counts.ok()) {
    return {tmetric::NewMetrics(), scrapererror::NewPartialScrapeError(counts.error(), kMetricsLen)};
  }
  for (const auto& [s, n] : counts->by_status) mb_->RecordSystemProcessesCountDataPoint(now, n, s);
  mb_->RecordSystemProcessesCreatedDataPoint(now, static_cast<int64_t>(counts->created));
  return {mb_->Emit(), {}};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewScraperFactory<Config, ProcessesScraper>(
      metadata::kType, [](const scraper::Settings& set, const Config& c) {
        return std::make_shared<ProcessesScraper>(set, c, DefaultOps());
      });
}

}  // namespace quarnel::processesscraper
