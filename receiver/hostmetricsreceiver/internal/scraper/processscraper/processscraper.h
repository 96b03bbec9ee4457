// The host metrics receiver's `process` scraper: one resource entry per
// process of the host that passes the executable-name filters and is old
// enough, with its CPU, memory, disk, paging, thread, context-switch,
// descriptor, pending-signal and uptime metrics. Reads go to the host
// statistics reader (internal/hoststats/process.h) under the scrape's
// host-root environment; user names come from "<HOST_ETC>/passwd", read once
// per scrape. Failures are partial errors; the scrape goes on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/filter/filterset/filterset.h"
#include "internal/hoststats/process.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/ucal/ucal.h"
#include "scraper/scraper.h"

namespace quarnel::scrapererror {
class ScrapeErrors;
}  // namespace quarnel::scrapererror

namespace quarnel::processscraper {

// Executable names to keep or skip; ignored while names is empty.
struct MatchConfig {
  filterset::Config config;
  std::vector<std::string> names;

  static cfgmap::FieldList<MatchConfig> Fields();
};

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();
  MatchConfig include;
  MatchConfig exclude;
  bool mute_process_all_errors = false;
  bool mute_process_name_error = false;
  bool mute_process_io_error = false;
  bool mute_process_cgroup_error = false;
  bool mute_process_exe_error = false;
  bool mute_process_user_error = false;
  std::chrono::nanoseconds scrape_process_delay{0};

  static cfgmap::FieldList<Config> Fields();
};

// What the scraper reads besides each process's files; replaced in tests.
struct Ops {
  std::function<Result<std::vector<int64_t>>(const Context&)> pids;
  std::function<Result<uint64_t>(const Context&)> fresh_boot_time;
  std::function<Result<int64_t>(const Context&)> logical_cores;
  std::function<uint64_t()> now;  // Unix nanoseconds
  // Create time of a process, Unix milliseconds.
  std::function<Result<int64_t>(const hoststats::Process&)> create_time;
};
Ops DefaultOps();

class ProcessScraper {
 public:
  // Fails on bad filters or an unknown logical core count, read under the
  // proc root of ctx (the creation's, which carries the host root).
  static Result<std::shared_ptr<ProcessScraper>> New(const scraper::Settings& set, Config cfg, Ops ops,
                                                     const Context& ctx = Context::Background());

  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  struct Metadata;
  struct ScrapeState;
  ProcessScraper(const scraper::Settings& set, Config cfg, Ops ops);
  // The kept processes; a failed listing is returned, the rest go to errs.
  Error ProcessMetadata(const Context& ctx, hoststats::UserNames& users, std::vector<Metadata>& out,
                        scrapererror::ScrapeErrors& errs);
  // The enabled metrics of one process, then its resource.
  void ScrapeProcess(const Metadata& md, ScrapeState& state, scrapererror::ScrapeErrors& errs);
  struct Reading;
  // The metrics of the stat record (CPU, memory, paging faults), which is
  // read once for all of them.
  void RecordStatMetrics(const Reading& r, ScrapeState& state);
  void RecordCPU(const Reading& r, const procparse::ProcStat& stat);
  void RecordDiskIO(const Reading& r);
  void RecordContextSwitches(const Reading& r);
  void RecordSignalsPending(const Reading& r);
  void RecordUptime(const Reading& r);
  void EmitProcessResource(const Metadata& md);

  scraper::Settings settings_;
  Config config_;
  Ops ops_;
  std::unique_ptr<metadata::MetricsBuilder> mb_;
  std::shared_ptr<const filterset::FilterSet> include_fs_, exclude_fs_;
  std::map<int64_t, ucal::CPUUtilizationCalculator> ucals_;
  int64_t logical_cores_ = 0;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::processscraper
