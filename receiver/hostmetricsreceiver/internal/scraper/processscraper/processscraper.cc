/*
 * Reports the processes of a host as metrics, one resource entry per kept process. A scrape works
 * in two passes: the first lists the pids, reads names, owners and ages and drops the processes
 * that the filters or the delay rule out; the second reads the remaining files of those kept and
 * records their points. Both passes add partial errors to one collector, so a file that cannot be
 * read costs some figures or one process, while a failed listing ends the scrape. The metrics
 * builder is created by Start, which therefore has to run before the first Scrape. CPU utilization
 * needs two scrapes, so its calculators live in the scraper, keyed by pid.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/processscraper.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "featuregate/registry.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::processscraper {

using namespace metadata;  // NOLINT(google-build-using-namespace)

// What the first pass keeps about a process for the second. The handle stays with it because the
// stat, io, limits and task files are read later, when the process may already have exited.
struct ProcessScraper::Metadata {
  explicit Metadata(hoststats::Process h) : handle(std::move(h)) {}
  hoststats::Process handle;
  int64_t pid = 0;
  int64_t parent_pid = 0;
  std::string name, path, cgroup;
  // Tells a command line that was read but is empty, as for a kernel thread, from one that could
  // not be read. The first gives empty command attributes, the second gives none.
  bool has_command = false;
  std::string command;
  std::vector<std::string> args;
  std::string username;
  int64_t create_time = 0;  // Unix milliseconds
  // The status record read for the name: its thread, context-switch and
  // queued-signal counts serve the scrape too.
  procparse::ProcStatus status;
};

// What every process of one scrape shares, read at most once per scrape.
struct ProcessScraper::ScrapeState {
  explicit ScrapeState(Context c) : ctx(std::move(c)) {}
  // The host's total memory, bytes.
  const Result<uint64_t>& MemTotal() {
    // This tests whether a read was tried, not whether it worked. A failure is kept as well, so
    // later processes of the scrape get the same error without another read.
    if (!mem_total) {
      Result<hoststats::MemInfo> mem = hoststats::VirtualMemory(ctx);
      mem_total = mem.ok() ? Result<uint64_t>(mem->total) : Result<uint64_t>(mem.error());
    }
    return *mem_total;
  }
  Context ctx;
  std::optional<Result<uint64_t>> mem_total;
};

namespace {

// The cgroup file, one trailing newline removed.
Result<std::string> Cgroup(const hoststats::Process& p) {
  Result<std::string> text = p.File("cgroup");
  if (!text.ok()) return text.error();
  std::string s = std::move(*text);
  // Only the last newline goes: "0::/user.slice\n" becomes "0::/user.slice", while a file with
  // several lines keeps the newlines between them.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Puts one space between arguments and quotes nothing, so {"/sbin/init", "splash"} gives
// "/sbin/init splash" and an argument that itself holds a space looks like two. An empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

cfgmap::FieldList<MatchConfig> MatchConfig::Fields() {
  // Squashing puts the filter's own settings, such as match_type, beside names in the same block
  // instead of in a nested one.
  return {cfgmap::Field(",squash", &MatchConfig::config),
          cfgmap::Field("names", &MatchConfig::names).Doc("Process names (or patterns) to match.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  // The builder's settings are squashed too, so "metrics" and "resource_attributes" are written at
  // the top level of the scraper's configuration, next to the keys below.
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig"),
          cfgmap::Field("include", &Config::include).Doc("Only these processes are reported."),
          cfgmap::Field("exclude", &Config::exclude).Doc("These processes are left out."),
          cfgmap::Field("mute_process_all_errors,omitempty", &Config::mute_process_all_errors)
              .Doc("Log no error about processes that cannot be read."),
          cfgmap::Field("mute_process_name_error,omitempty", &Config::mute_process_name_error)
              .Doc("Log no error when a process's name cannot be read."),
          cfgmap::Field("mute_process_io_error,omitempty", &Config::mute_process_io_error)
              .Doc("Log no error when a process's I/O figures cannot be read."),
          cfgmap::Field("mute_process_cgroup_error,omitempty", &Config::mute_process_cgroup_error)
              .Doc("Log no error when a process's cgroup cannot be read."),
          cfgmap::Field("mute_process_exe_error,omitempty", &Config::mute_process_exe_error)
              .Doc("Log no error when a process's executable cannot be read."),
          cfgmap::Field("mute_process_user_error,omitempty", &Config::mute_process_user_error)
              .Doc("Log no error when a process's user cannot be read."),
          cfgmap::Field("scrape_process_delay", &Config::scrape_process_delay)
              .Doc("Leave out processes younger than this.")};
}

Ops DefaultOps() {
  return Ops{.pids = hoststats::Pids,
             .fresh_boot_time = hoststats::FreshBootTime,
             .logical_cores = hoststats::LogicalCPUCount,
             .now = metadatagen::NowUnixNanos,
             .create_time = [](const hoststats::Process& p) { return p.CreateTimeMillis(); }};
}

ProcessScraper::ProcessScraper(const scraper::Settings& set, Config cfg, Ops ops)
    : settings_(set), config_(std::move(cfg)), ops_(std::move(ops)) {}

// Does all the work of creation that can fail, so a scraper that is returned has compiled filters
// and a known core count. It has no metrics builder until Start.
Result<std::shared_ptr<ProcessScraper>> ProcessScraper::New(const scraper::Settings& set, Config cfg, Ops ops,
                                                            const Context& ctx) {
  // The metric is switched off in cfg before cfg is moved into the scraper, because Start later
  // builds the metrics builder from that stored copy.
  if (cfg.metrics_builder_config.metrics.process_handles.enabled) {
    set.telemetry.logger.Warn("process.handles is only supported on Windows; disabling metric on this platform");
    cfg.metrics_builder_config.metrics.process_handles.enabled = false;
  }
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ProcessScraper> s(new ProcessScraper(set, std::move(cfg), std::move(ops)));
  // From here on the stored configuration is read, since cfg has been moved from.
  const Config& c = s->config_;
  // Without names the filter pointer stays null, and ProcessMetadata takes null as no filter. An
  // empty include list thus keeps all processes instead of none.
  if (!c.include.names.empty()) {
    auto fs = filterset::CreateFilterSet(c.include.names, c.include.config);
    if (!fs.ok()) return Errorf("error creating process include filters: {}", fs.error());
    s->include_fs_ = *fs;
  }
  if (!c.exclude.names.empty()) {
    auto fs = filterset::CreateFilterSet(c.exclude.names, c.exclude.config);
    if (!fs.ok()) return Errorf("error creating process exclude filters: {}", fs.error());
    s->exclude_fs_ = *fs;
  }
  // Read once and kept for the scraper's life; RecordCPU hands it to the utilization calculators,
  // which refuse a count of 0.
  Result<int64_t> cores = s->ops_.logical_cores(ctx);
  if (!cores.ok()) return Errorf("error getting number of logical cores: {}", cores.error());
  s->logical_cores_ = *cores;
  return s;
}

Error ProcessScraper::Start(const Context&) {
  mb_ = std::make_unique<MetricsBuilder>(config_.metrics_builder_config, settings_);
  return {};
}

// Runs the first pass. The executable, status and cgroup are read before the filters, so a process
// that is filtered out can still add errors for them; the command line, user and create time are
// read only for names that pass. The count given with an error is what it adds to the failed
// total: 1 for the executable or the name, 0 for the others.
Error ProcessScraper::ProcessMetadata(const Context& ctx, hoststats::UserNames& users, std::vector<Metadata>& out,
                                      scrapererror::ScrapeErrors& errs) {
  Result<std::vector<int64_t>> pids = ops_.pids(ctx);
  if (!pids.ok()) return pids.error();
  out.reserve(pids->size());
  const Config& c = config_;
  for (int64_t pid : *pids) {
    hoststats::Process h(ctx, pid);
    Result<std::string> exe = h.Exe();
    // A missing executable link does not drop the process. It goes on with an empty path, as
    // kernel threads do.
    if (!exe.ok() && !c.mute_process_exe_error) {
      errs.AddPartial(1, Errorf("error reading process executable for pid {}: {}", pid, exe.error()));
    }
    Result<procparse::ProcStatus> status = h.Status();
    if (!status.ok()) {
      if (!c.mute_process_name_error) {
        errs.AddPartial(1, Errorf("error reading process name for pid {}: {}", pid, status.error()));
      }
      // Without the status record there is no name to filter on, no user id and no thread count,
      // so the process is dropped even when the error is muted.
      continue;
    }
    // The handle is copied, not moved, because h is still used for the reads below.
    Metadata md(h);
    md.pid = pid;
    md.name = status->name;
    md.status = *status;
    if (exe.ok()) md.path = std::move(*exe);
    Result<std::string> cg = Cgroup(h);
    if (cg.ok()) {
      md.cgroup = std::move(*cg);
    } else if (!c.mute_process_cgroup_error) {
      errs.AddPartial(0, Errorf("error reading process cgroup for pid {}: {}", pid, cg.error()));
    }
    // Both filters apply, and exclude wins: with include "sshd" and "bash" and exclude "^ss" as a
    // pattern, sshd passes the first test and is dropped by the second.
    if (include_fs_ != nullptr && !include_fs_->Matches(md.name)) continue;
    if (exclude_fs_ != nullptr && exclude_fs_->Matches(md.name)) continue;
    const std::string quoted = Quote(md.name);
    Result<std::vector<std::string>> args = h.Cmdline();
    if (args.ok()) {
      md.has_command = true;
      // The first argument has to be copied out before the next line moves the list away.
      md.command = args->empty() ? "" : (*args)[0];
      md.args = std::move(*args);
    } else {
      errs.AddPartial(0, Errorf("error reading command for process {} (pid {}): {}", quoted, pid, args.error()));
    }
    // The real user id of the status record.
    Result<std::string> user = users.Name(status->uids[0]);
    if (user.ok()) {
      md.username = std::move(*user);
    } else if (!c.mute_process_user_error) {
      // The username stays empty after a failure, and EmitProcessResource then sets no owner.
      errs.AddPartial(0, Errorf("error reading username for process {} (pid {}): {}", quoted, pid, user.error()));
    }
    const int64_t now_ms = static_cast<int64_t>(ops_.now() / 1'000'000);
    Result<int64_t> created = ops_.create_time(h);
    if (created.ok()) {
      md.create_time = *created;
    } else {
      errs.AddPartial(0, Errorf("error reading create time for process {} (pid {}): {}", quoted, pid, created.error()));
      // An unreadable create time counts as an age of 0: any positive delay drops the process, and
      // with no delay it is kept with the current time as its start.
      md.create_time = now_ms;
    }
    const int64_t delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.scrape_process_delay).count();
    // The age must reach the delay. A process 1,000,000 ms old is kept with a delay of 1000 s, as
    // the two are equal, and dropped with 1001 s.
    if (delay_ms > now_ms - md.create_time) continue;
    if (c.metrics_builder_config.resource_attributes.process_parent_pid.enabled && pid != 0) {
      md.parent_pid = status->ppid;  // read with the name, from the same status record
    }
    out.push_back(std::move(md));
  }
  return {};
}

// One process being scraped: when, its quoted name, where its errors go.
struct ProcessScraper::Reading {
  // Held by reference, like errs below, so a Reading must not outlive the ScrapeProcess call that
  // makes it.
  const Metadata& md;
  const tcommon::Timestamp now;
  const std::string name;
  scrapererror::ScrapeErrors& errs;
  // The count is the number of metrics lost with this read; it feeds the failed total of the
  // scrape's partial error.
  void Fail(int64_t count, std::string_view what, const Error& err) const {
    errs.AddPartial(count, Errorf("error reading {} for process {} (pid {}): {}", what, name, md.pid, err));
  }
};

// Takes the time once, so the points of a process share one timestamp even though its files are
// read one after another. A group that fails reports its error and the next ones still run.
void ProcessScraper::ScrapeProcess(const Metadata& md, ScrapeState& state, scrapererror::ScrapeErrors& errs) {
  const MetricsConfig& m = config_.metrics_builder_config.metrics;
  const Reading r{.md = md, .now = tcommon::Timestamp(ops_.now()), .name = Quote(md.name), .errs = errs};
  RecordStatMetrics(r, state);
  if (m.process_disk_io.enabled || m.process_disk_operations.enabled) RecordDiskIO(r);
  // The thread count comes from the status record of the first pass, so there is no read here and
  // nothing that can fail.
  if (m.process_threads.enabled) mb_->RecordProcessThreadsDataPoint(r.now, md.status.threads);
  if (m.process_context_switches.enabled) RecordContextSwitches(r);
  if (m.process_open_file_descriptors.enabled) {
    Result<int64_t> fds = md.handle.FDCount();
    if (!fds.ok()) {
      r.Fail(1, "open file descriptor count", fds.error());
    } else {
      mb_->RecordProcessOpenFileDescriptorsDataPoint(r.now, *fds);
    }
  }
  if (m.process_signals_pending.enabled) RecordSignalsPending(r);
  if (m.process_uptime.enabled) RecordUptime(r);
  // Has to come last: the points recorded above go out under this process's resource. A point
  // recorded after it would miss that entry.
  EmitProcessResource(md);
}

void ProcessScraper::RecordStatMetrics(const Reading& r, ScrapeState& state) {
  const MetricsConfig& m = config_.metrics_builder_config.metrics;
  const tcommon::Timestamp now = r.now;
  // The CPU, memory and paging groups read the same stat record: it is read
  // once for all of them.
  const bool want_cpu = m.process_cpu_time.enabled || m.process_cpu_utilization.enabled;
  const bool want_stat = want_cpu || m.process_memory_usage.enabled || m.process_memory_virtual.enabled ||
                         m.process_memory_utilization.enabled || m.process_paging_faults.enabled;
  if (!want_stat) return;
  // A failed read is not reported here but by each enabled group for itself. With all groups
  // enabled, one unreadable stat file adds 1 + 2 + 1 + 1 = 5 to the failed total.
  Result<procparse::ProcStat> stat = r.md.handle.Stat();
  if (want_cpu) {
    if (!stat.ok()) {
      r.Fail(1, "cpu times", stat.error());
    } else {
      RecordCPU(r, *stat);
    }
  }
  // The stat record gives the resident size in pages but the virtual size in bytes, so only rss is
  // multiplied: 2 pages of 4096 bytes are 8192 bytes.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  if (m.process_memory_usage.enabled || m.process_memory_virtual.enabled) {
    if (!stat.ok()) {
      r.Fail(2, "memory info", stat.error());
    } else {
      mb_->RecordProcessMemoryUsageDataPoint(now, stat->rss * page);
      mb_->RecordProcessMemoryVirtualDataPoint(now, static_cast<int64_t>(stat->vsize));
    }
  }
  if (m.process_memory_utilization.enabled) {
    // The host's total memory is read once per scrape, not per process.
    const Result<uint64_t> total = stat.ok() ? state.MemTotal() : Result<uint64_t>(stat.error());
    if (!total.ok()) {
      r.Fail(1, "memory utilization", total.error());
    } else {
      const double t = static_cast<double>(*total);
      // A total of 0 gives 0 instead of a division by zero. For example, 8192 resident bytes on a
      // host with 1,048,576 bytes give 0.78125 percent. The value is rounded to float before it is
      // recorded.
      const float pct = t > 0 ? static_cast<float>(static_cast<double>(stat->rss * page) * 100.0 / t) : 0.0F;
      mb_->RecordProcessMemoryUtilizationDataPoint(now, static_cast<double>(pct));
    }
  }
  if (m.process_paging_faults.enabled) {
    if (!stat.ok()) {
      r.Fail(1, "memory paging info", stat.error());
    } else {
      mb_->RecordProcessPagingFaultsDataPoint(now, static_cast<int64_t>(stat->majflt), AttributePagingFaultType::kMajor,
                                              AttributeSystemPagingFaultType::kMajor);
      mb_->RecordProcessPagingFaultsDataPoint(now, static_cast<int64_t>(stat->minflt), AttributePagingFaultType::kMinor,
                                              AttributeSystemPagingFaultType::kMinor);
    }
  }
}

void ProcessScraper::RecordCPU(const Reading& r, const procparse::ProcStat& stat) {
  const MetricsConfig& m = config_.metrics_builder_config.metrics;
  const tcommon::Timestamp now = r.now;
  // Turns the tick counts of the record into seconds: at 100 ticks per second, 250 user ticks are
  // 2.5 s.
  const hoststats::ProcessCPUTimes t = hoststats::Process::CPUTimesOf(stat);
  if (m.process_cpu_time.enabled) {
    mb_->RecordProcessCPUTimeDataPoint(now, t.user, AttributeState::kUser, AttributeCPUMode::kUser);
    mb_->RecordProcessCPUTimeDataPoint(now, t.system, AttributeState::kSystem, AttributeCPUMode::kSystem);
    mb_->RecordProcessCPUTimeDataPoint(now, t.iowait, AttributeState::kWait, AttributeCPUMode::kIowait);
  }
  if (m.process_cpu_utilization.enabled) {
    // The index operator creates the calculator when a pid is first seen. That first call only
    // stores a baseline and records nothing; later calls record the share of the host's CPU time
    // used since the previous one. The lambda captures by reference, so it must run before the
    // call returns.
    Error err = ucals_[r.md.pid].CalculateAndRecord(
        static_cast<uint64_t>(now), logical_cores_, t, [&](uint64_t ts, double u, double sy, double io) {
          const tcommon::Timestamp at(ts);
          mb_->RecordProcessCPUUtilizationDataPoint(at, u, AttributeState::kUser, AttributeCPUMode::kUser);
          mb_->RecordProcessCPUUtilizationDataPoint(at, sy, AttributeState::kSystem, AttributeCPUMode::kSystem);
          mb_->RecordProcessCPUUtilizationDataPoint(at, io, AttributeState::kWait, AttributeCPUMode::kIowait);
        });
    if (err) r.Fail(1, "cpu times", err);
  }
}

void ProcessScraper::RecordDiskIO(const Reading& r) {
  Result<procparse::ProcIo> io = r.md.handle.IO();
  if (!io.ok()) {
    // Muting drops the failure from the count as well as from the message. In both cases the
    // process goes without disk points.
    if (!config_.mute_process_io_error) r.Fail(1, "disk usage", io.error());
    return;
  }
  const tcommon::Timestamp now = r.now;
  mb_->RecordProcessDiskIODataPoint(now, static_cast<int64_t>(io->rchar), AttributeDirection::kRead,
                                    AttributeDiskIODirection::kRead);
  mb_->RecordProcessDiskIODataPoint(now, static_cast<int64_t>(io->wchar), AttributeDirection::kWrite,
                                    AttributeDiskIODirection::kWrite);
  mb_->RecordProcessDiskOperationsDataPoint(now, static_cast<int64_t>(io->syscr), AttributeDirection::kRead);
  mb_->RecordProcessDiskOperationsDataPoint(now, static_cast<int64_t>(io->syscw), AttributeDirection::kWrite);
}

void ProcessScraper::RecordContextSwitches(const Reading& r) {
  const hoststats::Process& h = r.md.handle;
  const procparse::ProcStatus& st = r.md.status;
  Result<std::vector<int64_t>> tids = h.Tasks();
  Error err = tids.ok() ? Error() : tids.error();
  uint64_t vol = 0, invol = 0;
  // With one thread the status record of the first pass already holds its counts, which saves a
  // read.
  if (!err && tids->size() == 1) {
    vol = st.voluntary_ctxt_switches;
    invol = st.nonvoluntary_ctxt_switches;
  } else if (!err) {
    std::string failed;
    for (int64_t tid : *tids) {
      Result<procparse::ProcStatus> ts = h.TaskStatus(tid);
      if (!ts.ok()) {
        // The loop goes on after a failed thread so that the error names all of them, one per
        // line.
        failed += (failed.empty() ? "" : "\n") + ts.error().Message();
        continue;
      }
      vol += ts->voluntary_ctxt_switches;
      invol += ts->nonvoluntary_ctxt_switches;
    }
    // One unreadable thread discards the whole sum, because a total that lacks a thread would be
    // too low and could fall between scrapes.
    if (!failed.empty()) err = Error::New(failed);
  }
  if (err) {
    r.Fail(1, "context switch counts", err);
    return;
  }
  mb_->RecordProcessContextSwitchesDataPoint(r.now, static_cast<int64_t>(invol),
                                             AttributeContextSwitchType::kInvoluntary,
                                             AttributeProcessContextSwitchType::kInvoluntary);
  mb_->RecordProcessContextSwitchesDataPoint(r.now, static_cast<int64_t>(vol), AttributeContextSwitchType::kVoluntary,
                                             AttributeProcessContextSwitchType::kVoluntary);
}

void ProcessScraper::RecordSignalsPending(const Reading& r) {
  // The usage of the pending-signals limit: the signals queued for the
  // process's real user ("SigQ" of the status record); nothing when the
  // limits file lists no such limit.
  Result<std::vector<procparse::ProcLimit>> limits = r.md.handle.Limits();
  if (!limits.ok()) {
    r.Fail(1, "pending signals", limits.error());
  } else if (std::any_of(limits->begin(), limits->end(),
                         [](const procparse::ProcLimit& l) { return l.resource == procparse::kLimitPendingSignals; })) {
    // For "SigQ: 2/100" this records 2, the queued signals. The limits file only decides whether
    // there is a point; its value is not used.
    mb_->RecordProcessSignalsPendingDataPoint(r.now, static_cast<int64_t>(r.md.status.sigq_queued));
  }
}

void ProcessScraper::RecordUptime(const Reading& r) {
  // Read again instead of taking md.create_time, since the first pass replaces a failed read with
  // the current time and that would show up as an uptime near 0 instead of an error.
  Result<int64_t> created = ops_.create_time(r.md.handle);
  if (!created.ok()) {
    r.errs.AddPartial(
        1, Errorf("error calculating uptime for process {} (pid {}): {}", r.name, r.md.pid, created.error()));
    return;
  }
  // Milliseconds become nanoseconds before the subtraction, and both sides are signed, so a create
  // time after now gives a negative uptime instead of wrapping round. With now at
  // 2,000,000,000,000 ms and creation at 1,999,999,000,000 ms the result is 1000 s.
  const double up = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(r.now)) - *created * 1'000'000) /
                    1e9;
  mb_->RecordProcessUptimeDataPoint(r.now, up);
}

// Sets the attributes without looking at which are enabled; the resource builder leaves out the
// disabled ones, such as the cgroup by default.
void ProcessScraper::EmitProcessResource(const Metadata& md) {
  ResourceBuilder rb = mb_->NewResourceBuilder();
  rb.SetProcessPid(md.pid);
  rb.SetProcessParentPid(md.parent_pid);
  rb.SetProcessExecutableName(md.name);
  rb.SetProcessExecutablePath(md.path);
  rb.SetProcessCgroup(md.cgroup);
  rb.SetProcessLinuxCgroup(md.cgroup);
  if (md.has_command) {
    rb.SetProcessCommand(md.command);
    rb.SetProcessCommandLine(Join(md.args));
  }
  if (!md.username.empty()) rb.SetProcessOwner(md.username);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  // Makes the points start at the process's creation, turned from milliseconds into nanoseconds.
  // Where that time could not be read, it is the time of the first pass.
  mb_->EmitForResource({WithResource(*res), WithStartTimeOverride(static_cast<uint64_t>(md.create_time) * 1'000'000)});
}

scraper::Scraped<tmetric::Metrics> ProcessScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  scrapererror::ScrapeErrors errs;
  // With the gate off the boot time is read anew before any create time is. The value is not used
  // here, and a failure counts as one partial error.
  if (!hostmetricsreceiver::metadata::BootTimeCacheGate().IsEnabled()) {
    Result<uint64_t> boot = ops_.fresh_boot_time(ctx);
    if (!boot.ok()) {
      errs.AddPartial(1, Errorf("retrieving boot time failed with error \"{}\", using cached boot time", boot.error()));
    }
  }
  // The user names and the memory total last for one scrape, so changes on the host show up in the
  // next one.
  hoststats::UserNames users(ctx);
  ScrapeState state(ctx);
  std::vector<Metadata> procs;
  // A failed listing returns empty metrics and its own error, whatever the mute settings say.
  // Partial errors collected so far are dropped, and the calculators keep their baselines.
  if (Error err = ProcessMetadata(ctx, users, procs, errs)) return {tmetric::NewMetrics(), err};
  std::set<int64_t> present;
  for (const Metadata& md : procs) {
    present.insert(md.pid);
    ScrapeProcess(md, state, errs);
  }
  // Forgets the calculators of pids not kept in this scrape, so the map cannot grow with processes
  // that have ended. If pids 1, 2 and 3 are followed by 1 and 3, the entry of 2 goes; should pid 2
  // come back, it starts from a new baseline.
  std::erase_if(ucals_, [&](const auto& e) { return present.count(e.first) == 0; });
  tmetric::Metrics out = mb_->Emit();
  // Hides the partial errors of the whole scrape, a boot time failure among them.
  if (config_.mute_process_all_errors) return {std::move(out), {}};
  return {std::move(out), errs.Combine()};
}

std::shared_ptr<scraper::Factory> NewFactory() {
  RegisterGates();
  return scraper::NewFactory(
      component::MustNewType(kType), {[] { return component::NewConfig(Config{}); }},
      {.metrics = {[](const Context& ctx, const scraper::Settings& set,
                      const component::ConfigPtr& cfg) -> Result<std::shared_ptr<scraper::Metrics>> {
                     const Config* c = component::RecordOf<Config>(cfg);
                     // Reached when the configuration handed in does not hold this scraper's
                     // Config.
                     if (c == nullptr) return Error::New("configuration is not a process scraper configuration");
                     Result<std::shared_ptr<ProcessScraper>> s = ProcessScraper::New(set, *c, DefaultOps(), ctx);
                     if (!s.ok()) return s.error();
                     // Both lambdas below hold this pointer, so the scraper lives as long as
                     // either of them.
                     std::shared_ptr<ProcessScraper> p = *s;
                     return scraper::NewMetrics(
                         [p](const Context& ctx) { return p->Scrape(ctx); },
                         {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>&) {
                            return p->Start(ctx);
                          }}});
                   },
                   component::StabilityLevel::Beta}});
}

}  // namespace quarnel::processscraper
