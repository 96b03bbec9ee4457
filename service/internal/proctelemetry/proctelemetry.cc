#include "service/internal/proctelemetry/proctelemetry.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/allocator.h"
#include "service/internal/metadata/metadata.h"

namespace quarnel::service::proctelemetry {

namespace {

using Clock = std::chrono::steady_clock;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("open {}: cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The allocator's statistics. Neither allocator keeps a cumulative count of
// allocated bytes, so the total grows by every increase of the bytes in use seen between two
// refreshes: a lower bound of the bytes allocated.
struct AllocStats {
  int64_t heap_alloc = 0;  // bytes in live allocations
  int64_t total_alloc = 0;
  int64_t sys = 0;  // bytes obtained from the operating system
};

class ProcessMetrics {
 public:
  ProcessMetrics(std::string proc_dir) : start_(Clock::now()), proc_dir_(std::move(proc_dir)) {}

  double Uptime() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // Calls fn with the allocator statistics, refreshed when at least one
  // second has passed since the last refresh, under the lock.
  template <class F>
  void WithAllocStats(F&& fn) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (!refreshed_ || now - last_refresh_ >= std::chrono::seconds(1)) {
      const allocator::Figures fig = allocator::Read();
      if (fig.in_use > stats_.heap_alloc) stats_.total_alloc += fig.in_use - stats_.heap_alloc;
      stats_.heap_alloc = fig.in_use;
      stats_.sys = fig.sys;
      last_refresh_ = now;
      refreshed_ = true;
    }
    fn(stats_);
  }

  // User, system and block-I/O wait time of the process, in seconds (the
  // idle, nice, IRQ and steal times of a single process are always zero).
  Result<double> CPUSeconds() const {
    auto text = ReadFile(proc_dir_ + "/stat");
    if (!text.ok()) return text.error();
    // The command name may hold spaces and parentheses: fields are counted
    // from the last ')'.
    size_t close = text->rfind(')');
    if (close == std::string::npos) return Errorf("{}/stat: malformed", proc_dir_);
    std::istringstream in(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // fields[0] is field 3 (state); utime 14, stime 15, delayacct_blkio_ticks 42.
    auto field = [&](size_t n, double* out) {
      if (fields.size() <= n - 3) return false;
      try {
        *out = std::stod(fields[n - 3]);
      } catch (const std::exception&) {
        return false;
      }
      return true;
    };
    double utime = 0, stime = 0, iowait = 0;
    if (!field(14, &utime) || !field(15, &stime)) return Errorf("{}/stat: malformed", proc_dir_);
    field(42, &iowait);  // absent on old kernels
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (utime + stime + iowait) / ticks;
  }

  // Resident set size in bytes.
  Result<int64_t> RSS() const {
    auto text = ReadFile(proc_dir_ + "/statm");
    if (!text.ok()) return text.error();
    std::istringstream in(*text);
    int64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return Errorf("{}/statm: malformed", proc_dir_);
    return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  }

 private:
  const Clock::time_point start_;
  const std::string proc_dir_;
  std::mutex mu_;
  bool refreshed_ = false;
  Clock::time_point last_refresh_;
  AllocStats stats_;
};

}  // namespace

Error RegisterProcessMetrics(const component::TelemetrySettings& set, const RegisterOptions& opts) {
  // The option, else a non-empty HOST_PROC, else /proc.
  std::string root = opts.host_proc;
  if (root.empty()) {
    const char* env = std::getenv("HOST_PROC");
    root = env != nullptr && *env != '\0' ? env : "/proc";
  }
  const std::string proc_dir = root + "/" + std::to_string(getpid());
  if (access((proc_dir + "/stat").c_str(), R_OK) != 0) {
    return Errorf("process {} not found under {}", getpid(), root);
  }
  auto pm = std::make_shared<ProcessMetrics>(proc_dir);
  auto tb = metadata::NewTelemetryBuilder(set);
  if (!tb.ok()) return tb.error();
  metadata::TelemetryBuilder& b = **tb;

  std::vector<Error> errs;
  errs.push_back(b.RegisterProcessUptimeCallback([pm](const Context&, metadata::ObserverFloat64& obs) {
    obs.Observe(pm->Uptime());
    return Error();
  }));
  errs.push_back(b.RegisterProcessRuntimeHeapAllocBytesCallback([pm](const Context&, metadata::ObserverInt64& obs) {
    pm->WithAllocStats([&](const AllocStats& s) { obs.Observe(s.heap_alloc); });
    return Error();
  }));
  errs.push_back(b.RegisterProcessRuntimeTotalAllocBytesCallback([pm](const Context&, metadata::ObserverInt64& obs) {
    pm->WithAllocStats([&](const AllocStats& s) { obs.Observe(s.total_alloc); });
    return Error();
  }));
  errs.push_back(
      b.RegisterProcessRuntimeTotalSysMemoryBytesCallback([pm](const Context&, metadata::ObserverInt64& obs) {
        pm->WithAllocStats([&](const AllocStats& s) { obs.Observe(s.sys); });
        return Error();
      }));
  errs.push_back(b.RegisterProcessCPUSecondsCallback([pm](const Context&, metadata::ObserverFloat64& obs) {
    auto cpu = pm->CPUSeconds();
    if (!cpu.ok()) return cpu.error();
    obs.Observe(*cpu);
    return Error();
  }));
  errs.push_back(b.RegisterProcessMemoryRssCallback([pm](const Context&, metadata::ObserverInt64& obs) {
    auto rss = pm->RSS();
    if (!rss.ok()) return rss.error();
    obs.Observe(*rss);
    return Error();
  }));
  return Join(errs);
}

}  // namespace quarnel::service::proctelemetry
