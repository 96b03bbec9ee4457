/*
 * Reads host statistics by resolving a path under the context's proc root, loading the whole file
 * and handing the text to a parser; errors pass back to the caller as results. CPU times, logical
 * CPU counts, boot time and process counters share one stat reader, so each such call reads that
 * file anew. The one value kept between calls is the boot time, held per proc root under a mutex.
 * Load average, swap and uptime also call sysinfo, which describes the running kernel whatever
 * root the context names.
 */
#include "internal/hoststats/hoststats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "internal/hostrootenv/hostrootenv.h"

namespace quarnel::hoststats {

namespace {

// An empty file gives the proc root itself, which serves both as the directory to list and as the
// key of the kept boot times.
std::string ProcPath(const Context& ctx, std::string_view file) {
  return hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {file});
}

// The error number is a parameter so that a caller can save errno before a cleanup call changes
// it.
Error SysError(std::string_view op, const std::string& path, int e) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(e));
}

Result<StatFile> ReadStat(const Context& ctx) {
  const std::string path = ProcPath(ctx, "stat");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  Result<StatFile> st = ParseStat(*text, TicksPerSecond());
  // ParseStat is not given the path, so it is put in front of the parser's error here.
  if (!st.ok()) return Errorf("{}: {}", path, st.error());
  return st;
}

// mu guards by_root, whose keys are resolved proc roots: contexts that resolve to the same
// directory share one entry.
struct BootTimes {
  std::mutex mu;
  std::map<std::string, uint64_t, std::less<>> by_root;
};

BootTimes& KeptBootTimes() {
  static BootTimes* b = new BootTimes();  // never destroyed: used until the process ends
  return *b;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadFileUpTo(path, SIZE_MAX); }

// Reads until end of file instead of asking for the size first, because proc files commonly report
// a size of zero.
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is saved first.
      const int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    // out never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a read of 2 fits and a read of 3 fails.
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::close(fd);
      return Error::New("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double TicksPerSecond() {
  // Asked of the system once, on the first call; the initialization of a local static is
  // thread-safe. A failed sysconf gives 100.
  static const double kTicks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return kTicks;
}

Result<uint64_t> FreshBootTime(const Context& ctx) {
  Result<StatFile> st = ReadStat(ctx);
  if (!st.ok()) return st.error();
  const std::string root = ProcPath(ctx, "");
  // Zero stands for a missing btime line. Returning before the store leaves an earlier kept value
  // in place.
  if (st->boot_time == 0) return Error::New("could not find btime in " + ProcPath(ctx, "stat"));
  BootTimes& kept = KeptBootTimes();
  std::lock_guard<std::mutex> lock(kept.mu);
  kept.by_root[root] = st->boot_time;
  return st->boot_time;
}

// The inner block releases the mutex before FreshBootTime locks it again; holding it across the
// call would deadlock. Two first callers may therefore both read the file, and each stores what it
// read.
Result<uint64_t> BootTime(const Context& ctx) {
  {
    BootTimes& kept = KeptBootTimes();
    std::lock_guard<std::mutex> lock(kept.mu);
    if (auto it = kept.by_root.find(ProcPath(ctx, "")); it != kept.by_root.end()) return it->second;
  }
  return FreshBootTime(ctx);
}

Result<std::vector<CPUTimes>> PerCPUTimes(const Context& ctx) {
  Result<StatFile> st = ReadStat(ctx);
  if (!st.ok()) return st.error();
  return std::move(st->cpus);
}

Result<int64_t> LogicalCPUCount(const Context& ctx) {
  Result<StatFile> st = ReadStat(ctx);
  if (!st.ok()) return st.error();
  return static_cast<int64_t>(st->cpus.size());
}

Result<std::vector<CPUInfo>> CPUInfos(const Context& ctx) {
  Result<std::string> text = ReadFile(ProcPath(ctx, "cpuinfo"));
  if (!text.ok()) return text.error();
  return ParseCPUInfo(*text);
}

Result<int64_t> PhysicalCPUCount(const Context& ctx) {
  const std::string path = ProcPath(ctx, "cpuinfo");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  Result<std::vector<CPUInfo>> info = ParseCPUInfo(*text);
  if (!info.ok()) return info.error();
  // Hyper-threads of one core share a pair and collapse in the set: two packages with cores 0 and
  // 1 and two threads each give 8 entries but 4 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  for (const CPUInfo& c : *info) {
    // One id is enough to count; entries with neither would otherwise merge into a single empty
    // pair.
    if (!c.physical_id.empty() || !c.core_id.empty()) cores.emplace(c.physical_id, c.core_id);
  }
  return static_cast<int64_t>(cores.empty() ? info->size() : cores.size());
}

Result<MemInfo> VirtualMemory(const Context& ctx) {
  Result<std::string> text = ReadFile(ProcPath(ctx, "meminfo"));
  if (!text.ok()) return text.error();
  return ParseMemInfo(*text);
}

Result<LoadAvg> LoadAverage(const Context& ctx) {
  Result<std::string> text = ReadFile(ProcPath(ctx, "loadavg"));
  if (text.ok()) {
    Result<LoadAvg> l = ParseLoadAvg(*text);
    if (l.ok()) return l;
  }
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return SysError("sysinfo", "", errno);
  // sysinfo gives loads as fixed-point numbers with 16 fractional bits, so 32768 means 0.5.
  constexpr double kScale = 65536.0;
  return LoadAvg{.load1 = static_cast<double>(si.loads[0]) / kScale,
                 .load5 = static_cast<double>(si.loads[1]) / kScale,
                 .load15 = static_cast<double>(si.loads[2]) / kScale};
}

Result<SwapStats> SwapMemory(const Context& ctx) {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return SysError("sysinfo", "", errno);
  Result<std::string> text = ReadFile(ProcPath(ctx, "vmstat"));
  if (!text.ok()) return text.error();
  return ParseVMStat(*text);
}

Result<std::vector<int64_t>> Pids(const Context& ctx) {
  const std::string root = ProcPath(ctx, "");
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return SysError("open", root, errno);
  std::vector<int64_t> pids;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Leaves out "self", "." and ".." as well as named files such as "stat".
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Eighteen digits always fit in int64_t, so the stoll below cannot throw for an overflow.
    if (name.size() > 18) continue;
    pids.push_back(std::stoll(std::string(name)));
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The counters and the process list come from two separate reads, so procs_total may be slightly
// out of step with the others.
Result<MiscStats> Misc(const Context& ctx) {
  Result<StatFile> st = ReadStat(ctx);
  if (!st.ok()) return st.error();
  Result<std::vector<int64_t>> pids = Pids(ctx);
  if (!pids.ok()) return pids.error();
  return MiscStats{.procs_created = st->processes,
                   .procs_running = st->procs_running,
                   .procs_blocked = st->procs_blocked,
                   .procs_total = pids->size()};
}

// A process that ended after Pids listed it shows up here as a failed open or read, so callers
// should expect an error for a pid that was just valid.
Result<std::vector<std::string>> ProcessStatus(const Context& ctx, int64_t pid) {
  const std::string path = ProcPath(ctx, std::to_string(pid) + "/stat");
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  return std::vector<std::string>{std::string(StatusName(ParseProcStatState(*text)))};
}

Result<uint64_t> Uptime() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return SysError("sysinfo", "", errno);
  return static_cast<uint64_t>(si.uptime);
}

}  // namespace quarnel::hoststats
