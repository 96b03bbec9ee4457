// The host statistics reader: the kernel's proc and sys files of the host
// named by the context's host-root environment (internal/hostrootenv),
// parsed by parse.h. Every base directory is resolved per call: the
// context's HOST_PROC/HOST_SYS, then the agent's own variables, then
// "/proc" and "/sys".
//
// A file that cannot be read fails its operation with "open <path>:
// <cause>" (or "read <path>: <cause>"); nothing is retried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hoststats/parse.h"

namespace quarnel::hoststats {

// The whole file at path, or the error naming it.
Result<std::string> ReadFile(const std::string& path);
// The same, failing with "read <path>: file larger than <limit> bytes"
// beyond limit bytes.
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit);

// The host's boot time in seconds since the Unix epoch ("btime" of the
// stat file). Kept after the first successful read for each proc root, for
// the life of the process; FreshBootTime reads the file every time (and
// refreshes the kept value).
Result<uint64_t> BootTime(const Context& ctx);
Result<uint64_t> FreshBootTime(const Context& ctx);

// Per-CPU mode times (not the total line), in file order.
Result<std::vector<CPUTimes>> PerCPUTimes(const Context& ctx);
// Logical CPUs: the cpuN lines of the stat file. Physical: distinct
// (physical id, core id) pairs of the CPU information file under the proc
// root; with no ids, the number of processor entries.
Result<int64_t> LogicalCPUCount(const Context& ctx);
// The entries of the cpuinfo file, one per logical CPU in file order.
Result<std::vector<CPUInfo>> CPUInfos(const Context& ctx);
Result<int64_t> PhysicalCPUCount(const Context& ctx);

Result<MemInfo> VirtualMemory(const Context& ctx);

// loadavg; when it cannot be read or parsed, the kernel's sysinfo call.
Result<LoadAvg> LoadAverage(const Context& ctx);

// vmstat counters; fails when sysinfo or the file fails.
Result<SwapStats> SwapMemory(const Context& ctx);

struct MiscStats {
  uint64_t procs_created = 0;
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;
  uint64_t procs_total = 0;  // numeric entries of the proc root
};
Result<MiscStats> Misc(const Context& ctx);

// The numeric entries of the proc root, ascending.
Result<std::vector<int64_t>> Pids(const Context& ctx);
// The status names of a process (one element, possibly empty), from its
// stat file under the proc root of the context, as Pids lists it.
Result<std::vector<std::string>> ProcessStatus(const Context& ctx, int64_t pid);

// The kernel's uptime in whole seconds (sysinfo; the running kernel's,
// whatever the host root).
Result<uint64_t> Uptime();

// The clock ticks per second of the stat file's times.
double TicksPerSecond();

}  // namespace quarnel::hoststats
