/*
 * Compares the live heap with two byte limits on every tick and publishes the outcome in one
 * atomic flag. New fixes the limits and the replaceable parts, Start launches the check task for
 * the first user, and the Shutdown that matches the last Start ends it. Each check reads the heap,
 * may force a collection if enough time has passed since the last one, and judges the new reading
 * again. The collection times, back-off intervals and last reading have no lock, so checks must
 * not overlap. The host pointer and the user count each have their own mutex.
 */
#include "internal/memorylimiter/memorylimiter.h"

#include "cfgmap/duration.h"
#include "component/componentstatus/status.h"
#include "internal/memorylimiter/iruntime/total_memory.h"

namespace quarnel::memorylimiter {

namespace {

constexpr uint64_t kMiB = 1048576;

Field CurMemMiB(const MemStats& s) { return {"cur_mem_mib", Plain::Unsigned(Plain::Kind::Uint64, s.alloc / kMiB)}; }
Field Uint32Field(std::string key, uint32_t v) { return {std::move(key), Plain::Unsigned(Plain::Kind::Uint32, v)}; }
Field Uint64Field(std::string key, uint64_t v) { return {std::move(key), Plain::Unsigned(Plain::Kind::Uint64, v)}; }
Field DurationField(std::string key, Duration d) { return {std::move(key), cfgmap::FormatDuration(d)}; }

// Works out both limits in bytes. A fixed limit_mib takes precedence over the percentages, and
// total_memory is then not called, so a machine whose memory can't be determined can still run
// with fixed sizes.
Result<MemUsageChecker> GetMemUsageChecker(const Config& cfg, const Logger& logger,
                                           const std::function<Result<uint64_t>()>& total_memory) {
  MemUsageChecker checker;
  if (cfg.limit_mib != 0) {
    checker.mem_alloc_limit = uint64_t{cfg.limit_mib} * kMiB;
    checker.mem_spike_limit = uint64_t{cfg.spike_limit_mib} * kMiB;
  } else {
    Result<uint64_t> total = total_memory();
    if (!total.ok())
      return Errorf("failed to get total memory, use fixed memory settings (limit_mib): {}", total.error());
    logger.Info("Using percentage memory limiter",
                {Uint64Field("total_memory_mib", *total / kMiB), Uint32Field("limit_percentage", cfg.limit_percentage),
                 Uint32Field("spike_limit_percentage", cfg.spike_limit_percentage)});
    // Multiplies before it divides; a total above 2^64/100 would wrap, so
    // the product is taken in 128 bits.
    checker.mem_alloc_limit = static_cast<uint64_t>(static_cast<unsigned __int128>(cfg.limit_percentage) * *total /
                                                    100);
    checker.mem_spike_limit = static_cast<uint64_t>(static_cast<unsigned __int128>(cfg.spike_limit_percentage) *
                                                    *total / 100);
  }
  // A spike of zero, whether left unset or rounded down to it, becomes a fifth of the hard limit:
  // 1000 MiB gives 200 MiB, which puts the soft limit at 800 MiB.
  if (checker.mem_spike_limit == 0) checker.mem_spike_limit = checker.mem_alloc_limit / 5;
  return checker;
}

}  // namespace

const Error& ErrMemoryRefused() {
  // One instance, built on the first call, is shared by refusing users and by the status event, so
  // both can be matched against the same error.
  static const Error err = Error::Sentinel("data refused due to high memory usage");
  return err;
}

Config NewDefaultConfig() { return Config{}; }

// Inside this function Field names the configuration descriptor, not the log field type that the
// helpers above return. Only check_interval is marked required; that one of the two limits must be
// given is a rule across fields and is left to Validate.
cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("check_interval", &Config::check_interval)
              .Doc("Time between two measurements of the memory in use.")
              .Required(),
          Field("min_gc_interval_when_soft_limited", &Config::min_gc_interval_when_soft_limited)
              .Doc("Least time between two forced releases of memory while above the soft limit."),
          Field("min_gc_interval_when_hard_limited", &Config::min_gc_interval_when_hard_limited)
              .Doc("Least time between two forced releases of memory while above the hard limit."),
          Field("max_gc_interval_when_soft_limited", &Config::max_gc_interval_when_soft_limited)
              .Doc("Most time between two forced releases of memory while above the soft limit; 0 never forces."),
          Field("max_gc_interval_when_hard_limited", &Config::max_gc_interval_when_hard_limited)
              .Doc("Most time between two forced releases of memory while above the hard limit; 0 never forces."),
          Field("limit_mib", &Config::limit_mib)
              .Doc("Hard limit of the heap, in MiB; data is refused above limit_mib minus spike_limit_mib. This or "
                   "limit_percentage is required."),
          Field("spike_limit_mib", &Config::spike_limit_mib)
              .Doc("Headroom below limit_mib kept for spikes, in MiB; 0 takes 20% of limit_mib."),
          Field("limit_percentage", &Config::limit_percentage)
              .Doc("Hard limit as a percentage of the memory the machine or cgroup has (instead of limit_mib)."),
          Field("spike_limit_percentage", &Config::spike_limit_percentage)
              .Doc("Spike headroom as a percentage of that memory (with limit_percentage).")};
}

// The order of the rules matters, because only the first violation is returned. Later rules can
// rely on earlier ones: by the time the maximum intervals are compared with each other, neither is
// negative.
Error Config::Validate() const {
  if (check_interval.count() <= 0) return Error::New("'check_interval' must be greater than zero");
  // Equal minimums pass. The soft one may not be shorter, since collections should come at least
  // as often above the hard limit.
  if (min_gc_interval_when_soft_limited < min_gc_interval_when_hard_limited) {
    return Error::New("'min_gc_interval_when_soft_limited' should be larger than 'min_gc_interval_when_hard_limited'");
  }
  if (max_gc_interval_when_soft_limited.count() < 0) {
    return Error::New("'max_gc_interval_when_soft_limited' must be non-negative");
  }
  if (max_gc_interval_when_hard_limited.count() < 0) {
    return Error::New("'max_gc_interval_when_hard_limited' must be non-negative");
  }
  // Zero switches the back-off off and is exempt. With the default soft minimum of 10s, a maximum
  // of 5s fails here.
  if (max_gc_interval_when_soft_limited.count() > 0 &&
      max_gc_interval_when_soft_limited < min_gc_interval_when_soft_limited) {
    return Error::New(
        "'max_gc_interval_when_soft_limited' must be greater than or equal to 'min_gc_interval_when_soft_limited' (or "
        "0 to disable)");
  }
  if (max_gc_interval_when_hard_limited.count() > 0 &&
      max_gc_interval_when_hard_limited < min_gc_interval_when_hard_limited) {
    return Error::New(
        "'max_gc_interval_when_hard_limited' must be greater than or equal to 'min_gc_interval_when_hard_limited' (or "
        "0 to disable)");
  }
  // Compared only when both back-offs are on; a zero on either side would make the comparison
  // meaningless.
  if (max_gc_interval_when_soft_limited.count() > 0 && max_gc_interval_when_hard_limited.count() > 0 &&
      max_gc_interval_when_soft_limited < max_gc_interval_when_hard_limited) {
    return Error::New(
        "'max_gc_interval_when_soft_limited' should be larger than or equal to 'max_gc_interval_when_hard_limited' "
        "(when both are set)");
  }
  if (limit_mib == 0 && limit_percentage == 0) {
    return Error::New("'limit_mib' or 'limit_percentage' must be greater than zero");
  }
  if (limit_percentage > 100 || spike_limit_percentage > 100) {
    return Error::New(
        "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred");
  }
  // Strictly smaller keeps the soft limit above zero. With equal values SoftLimit() would be 0 and
  // every reading would count as above it.
  if (limit_mib > 0 && spike_limit_mib >= limit_mib) {
    return Error::New("'spike_limit_mib' must be smaller than 'limit_mib'");
  }
  if (limit_percentage > 0 && spike_limit_percentage >= limit_percentage) {
    return Error::New("'spike_limit_percentage' must be smaller than 'limit_percentage'");
  }
  return {};
}

// Builds the limiter without starting a thread. A failing memory source returns before the
// configured line is logged and before a ticker is made.
Result<std::unique_ptr<MemoryLimiter>> MemoryLimiter::New(const Config& cfg, const Logger& logger, Options opts) {
  std::function<Result<uint64_t>()> total = opts.total_memory_source;
  if (!total) total = [] { return iruntime::TotalMemory(); };
  Result<MemUsageChecker> checker = GetMemUsageChecker(cfg, logger, total);
  if (!checker.ok()) return checker.error();
  logger.Info("Memory limiter configured", {Uint64Field("limit_mib", checker->mem_alloc_limit / kMiB),
                                            Uint64Field("spike_limit_mib", checker->mem_spike_limit / kMiB),
                                            DurationField("check_interval", cfg.check_interval)});
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<MemoryLimiter> ml(new MemoryLimiter());
  ml->usage_checker_ = *checker;
  ml->mem_check_wait_ = cfg.check_interval;
  ml->ticker_ = opts.new_ticker ? opts.new_ticker(cfg.check_interval) : NewTicker(cfg.check_interval);
  ml->min_gc_interval_when_soft_limited_ = cfg.min_gc_interval_when_soft_limited;
  ml->min_gc_interval_when_hard_limited_ = cfg.min_gc_interval_when_hard_limited;
  ml->max_gc_interval_when_soft_limited_ = cfg.max_gc_interval_when_soft_limited;
  ml->max_gc_interval_when_hard_limited_ = cfg.max_gc_interval_when_hard_limited;
  ml->now_ = opts.now ? std::move(opts.now) : [] { return Clock::now(); };
  // Counts construction as a collection, so the first forced one has to wait out the minimum
  // interval too: with the default of 10s, none is forced above the soft limit during the first
  // 10s.
  ml->last_gc_done_ = ml->now_();
  ml->read_mem_stats_fn_ = opts.read_mem_stats ? std::move(opts.read_mem_stats) : ReadProcessMemStats;
  ml->run_gc_fn_ = opts.run_gc ? std::move(opts.run_gc) : RunProcessGC;
  ml->logger_ = logger;
  return ml;
}

MemoryLimiter::~MemoryLimiter() {
  // Joinable here means that a Start had no matching Shutdown. The explicit join is needed
  // although std::jthread joins by itself: host_ and host_mu_ are declared after check_task_ and
  // so are destroyed before it, while a running check may still report through them.
  if (check_task_.joinable()) {
    ticker_->Stop();
    check_task_.request_stop();
    check_task_.join();
  }
}

Error MemoryLimiter::Start(const Context&, const std::shared_ptr<component::Host>& host) {
  {
    std::lock_guard lock(host_mu_);
    // Each call replaces the host, also when the task is already running, so reports go to the
    // host of the latest Start.
    host_ = host;
  }
  std::lock_guard lock(ref_counter_lock_);
  // Only the step from 0 to 1 launches the task; later users share it. The loop ends when Wait
  // returns false.
  if (ref_counter_++ == 0) {
    check_task_ = std::jthread([this](std::stop_token stop) {
      while (ticker_->Wait(stop)) CheckMemLimits();
    });
  }
  return {};
}

Error MemoryLimiter::Shutdown(const Context&) {
  std::lock_guard lock(ref_counter_lock_);
  // A call with no user left is harmless: the count can't drop below zero and the ticker isn't
  // touched.
  if (ref_counter_ == 0) return {};
  // The last user stops the task and waits for a running check to end. The join happens with
  // ref_counter_lock_ held, so nothing the check task runs may take that lock; Report uses
  // host_mu_ for this reason.
  if (ref_counter_ == 1) {
    ticker_->Stop();
    check_task_.request_stop();
    if (check_task_.joinable()) check_task_.join();
  }
  --ref_counter_;
  return {};
}

void MemoryLimiter::Report(const componentstatus::Event& event) {
  std::shared_ptr<component::Host> host;
  {
    std::lock_guard lock(host_mu_);
    // The copy keeps the host alive for the call, which runs after the lock is released so that a
    // slow host doesn't hold up Start.
    host = host_;
  }
  componentstatus::ReportStatus(host.get(), event);
}

MemStats MemoryLimiter::ReadMemStats() { return read_mem_stats_fn_(); }

MemStats MemoryLimiter::DoGCAndReadMemStats() {
  run_gc_fn_();
  // Stamped after the run, so the time the collection itself took doesn't count towards the next
  // interval.
  last_gc_done_ = now_();
  MemStats stats = ReadMemStats();
  logger_.Info("Memory usage after GC.", {CurMemMiB(stats)});
  return stats;
}

// Doubles the wait up to a cap that is never below min. With a 1s check interval, min 0 and max
// 30s, it goes 1.9s, 3.8s, 7.6s, 15.2s, 30s; with min 10s it goes 20s, 30s.
Duration MemoryLimiter::NextBackoffInterval(Duration current, Duration min, Duration max) const {
  if (max.count() == 0) return min;
  // Slightly less than one check interval, because the caller compares strictly: twice 0.95s is
  // 1.9s, which a check 2s later exceeds, whereas exactly 2s would cost one more tick.
  Duration scaled(static_cast<int64_t>(static_cast<double>(mem_check_wait_.count()) * 0.95));
  Duration floor = std::max(min, scaled);
  Duration cap = std::max(max, min);
  return std::min(cap, 2 * std::max(current, floor));
}

// Returns whether the reading is at or above the soft limit and updates the back-off. It is called
// before and after a collection, so the second call compares with the reading from just before it.
// From 700 bytes, 665 or less resets the back-off; 690, if still above the soft limit, lengthens
// it.
bool MemoryLimiter::CheckLimitAndBackoff(const MemStats& stats, bool after_gc) {
  bool above = usage_checker_.AboveSoftLimit(stats);
  bool reset = !above ||
               stats.alloc <= static_cast<uint64_t>(static_cast<unsigned __int128>(last_stats_.alloc) * 95 / 100);
  last_stats_ = stats;
  if (reset) {
    current_soft_gc_interval_ = Duration::zero();
    current_hard_gc_interval_ = Duration::zero();
  } else if (after_gc) {
    current_soft_gc_interval_ = NextBackoffInterval(current_soft_gc_interval_, min_gc_interval_when_soft_limited_,
                                                    max_gc_interval_when_soft_limited_);
    current_hard_gc_interval_ = NextBackoffInterval(current_hard_gc_interval_, min_gc_interval_when_hard_limited_,
                                                    max_gc_interval_when_hard_limited_);
    logger_.Warn("Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery.",
                 {DurationField("next_soft_gc_interval", current_soft_gc_interval_),
                  DurationField("next_hard_gc_interval", current_hard_gc_interval_), CurMemMiB(stats)});
  }
  return above;
}

void MemoryLimiter::CheckMemLimits() {
  MemStats stats = ReadMemStats();
  logger_.Debug("Currently used memory.", {CurMemMiB(stats)});
  bool was_refusing = must_refuse_.load(std::memory_order_acquire);
  // Below the soft limit the flag is cleared, and the log line and the OK status appear only if
  // data was being refused.
  if (!CheckLimitAndBackoff(stats, false)) {
    if (was_refusing) {
      logger_.Info("Memory usage back within limits. Resuming normal operation.", {CurMemMiB(stats)});
      Report(componentstatus::NewEvent(componentstatus::Status::StatusOK));
    }
    must_refuse_.store(false, std::memory_order_release);
    return;
  }
  bool refuse = true;
  Duration since_gc = now_() - last_gc_done_;
  if (!usage_checker_.AboveHardLimit(stats)) {
    // The comparison is strict: exactly 10s after the last collection, a 10s minimum doesn't yet
    // allow another.
    if (since_gc > std::max(min_gc_interval_when_soft_limited_, current_soft_gc_interval_)) {
      logger_.Info("Memory usage is above soft limit. Forcing a GC.", {CurMemMiB(stats)});
      stats = DoGCAndReadMemStats();
      refuse = CheckLimitAndBackoff(stats, true);
    }
  } else if (since_gc > std::max(min_gc_interval_when_hard_limited_, current_hard_gc_interval_)) {
    logger_.Warn("Memory usage is above hard limit. Forcing a GC.", {CurMemMiB(stats)});
    stats = DoGCAndReadMemStats();
    refuse = CheckLimitAndBackoff(stats, true);
  }
  // Reported on the change to refusing only, so a heap that stays high doesn't repeat the event at
  // every tick.
  if (!was_refusing && refuse) {
    Report(componentstatus::NewRecoverableErrorEvent(ErrMemoryRefused()));
    logger_.Warn("Memory usage is above soft limit. Refusing data.", {CurMemMiB(stats)});
  }
  // Reached without refusal only after a collection brought the heap below the soft limit. The OK
  // status is then sent even if data wasn't being refused before.
  if (!refuse) Report(componentstatus::NewEvent(componentstatus::Status::StatusOK));
  must_refuse_.store(refuse, std::memory_order_release);
}

}  // namespace quarnel::memorylimiter
