// The memory limiter: watches the heap held by the process against a soft
// and a hard limit and keeps one refusal flag that tells its users to turn
// incoming data away while the heap is at or above the soft limit. It forces
// collections (a purge of the allocator's unused memory) when the heap stays
// high, backs off from them when they reclaim too little, logs each change
// of state and reports the component's status to the host.
//
// One limiter serves every user of one configuration: Start and Shutdown
// are counted, one check task runs while any user is started.
//
// Texts:
//   ErrMemoryRefused(): "data refused due to high memory usage"
//   construction: "failed to get total memory, use fixed memory settings (limit_mib): <cause>"
//   Validate: see memorylimiter.cc, one fixed text per rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cfgmap/conf.h"
#include "component/component.h"
#include "component/componentstatus/status.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/memorylimiter/ticker.h"

namespace quarnel::memorylimiter {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

struct Config {
  Duration check_interval{};
  Duration min_gc_interval_when_soft_limited{std::chrono::seconds(10)};
  Duration min_gc_interval_when_hard_limited{};
  Duration max_gc_interval_when_soft_limited{std::chrono::seconds(30)};
  Duration max_gc_interval_when_hard_limited{std::chrono::seconds(30)};
  uint32_t limit_mib = 0;
  uint32_t spike_limit_mib = 0;
  uint32_t limit_percentage = 0;
  uint32_t spike_limit_percentage = 0;

  // The first rule violated, or success.
  Error Validate() const;
  static cfgmap::FieldList<Config> Fields();
};

Config NewDefaultConfig();

// Returned by users while the refusal flag is set.
const Error& ErrMemoryRefused();

// The one statistic the limiter reads: bytes held by live heap allocations.
struct MemStats {
  uint64_t alloc = 0;
};

// The process's allocator: jemalloc's allocated bytes and a purge of all its
// arenas when jemalloc is linked into the process; glibc's figures and
// malloc_trim(0) otherwise.
MemStats ReadProcessMemStats();
void RunProcessGC();

// The hard limit and the spike allowance, in bytes.
struct MemUsageChecker {
  uint64_t mem_alloc_limit = 0;  // the hard limit
  uint64_t mem_spike_limit = 0;
  uint64_t SoftLimit() const { return mem_alloc_limit - mem_spike_limit; }
  bool AboveSoftLimit(const MemStats& s) const { return s.alloc >= SoftLimit(); }
  bool AboveHardLimit(const MemStats& s) const { return s.alloc >= mem_alloc_limit; }
};

// Replaceable parts; empty members take the process's own.
struct Options {
  std::function<MemStats()> read_mem_stats{};
  std::function<void()> run_gc{};
  std::function<Result<uint64_t>()> total_memory_source{};  // default: iruntime::TotalMemory
  std::function<Clock::time_point()> now{};
  std::function<std::unique_ptr<Ticker>(Duration)> new_ticker{};
};

class MemoryLimiter {
 public:
  static Result<std::unique_ptr<MemoryLimiter>> New(const Config& cfg, const Logger& logger, Options opts = {});
  ~MemoryLimiter();
  MemoryLimiter(const MemoryLimiter&) = delete;
  MemoryLimiter& operator=(const MemoryLimiter&) = delete;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown(const Context& ctx);

  // The refusal flag; one atomic load.
  bool MustRefuse() const { return must_refuse_.load(std::memory_order_acquire); }
  // One check; the check task runs it on every tick.
  void CheckMemLimits();

  const MemUsageChecker& UsageChecker() const { return usage_checker_; }

 private:
  MemoryLimiter() = default;
  MemStats ReadMemStats();
  MemStats DoGCAndReadMemStats();
  bool CheckLimitAndBackoff(const MemStats& stats, bool after_gc);
  Duration NextBackoffInterval(Duration current, Duration min, Duration max) const;
  void Report(const componentstatus::Event& event);

  MemUsageChecker usage_checker_;
  Duration mem_check_wait_{};
  std::atomic<bool> must_refuse_{false};
  std::unique_ptr<Ticker> ticker_;
  Duration min_gc_interval_when_soft_limited_{};
  Duration min_gc_interval_when_hard_limited_{};
  Duration max_gc_interval_when_soft_limited_{};
  Duration max_gc_interval_when_hard_limited_{};
  Clock::time_point last_gc_done_{};
  std::function<MemStats()> read_mem_stats_fn_;
  std::function<void()> run_gc_fn_;
  std::function<Clock::time_point()> now_;
  Duration current_soft_gc_interval_{};
  Duration current_hard_gc_interval_{};
  MemStats last_stats_{};
  Logger logger_;
  std::mutex ref_counter_lock_;
  int ref_counter_ = 0;
  std::jthread check_task_;  // its stop token is the stop signal
  std::mutex host_mu_;
  std::shared_ptr<component::Host> host_;
};

}  // namespace quarnel::memorylimiter
