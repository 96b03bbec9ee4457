// Parsers of the kernel's statistics files, each a function of the file's
// text (fuzzed in fuzz/hoststats/). Unknown lines are skipped; a line of a
// known key whose number does not parse leaves its field 0 unless the
// function says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::hoststats {

// Seconds per mode of one CPU line of /proc/stat.
struct CPUTimes {
  std::string cpu;  // "cpu0"; "cpu-total" for the summary line
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
         guest_nice = 0;
};

struct StatFile {
  std::optional<CPUTimes> total;
  std::vector<CPUTimes> cpus;  // in file order
  uint64_t boot_time = 0;      // "btime"; 0 when absent
  uint64_t processes = 0;      // "processes"
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;
};

// ticks_per_second: the kernel's USER_HZ. Fails with "<no cpu lines>" when
// the text has no cpu line at all.
Result<StatFile> ParseStat(std::string_view text, double ticks_per_second);

// Bytes (kB lines times 1024) and page counts of /proc/meminfo.
struct MemInfo {
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0, slab_reclaimable = 0, slab_unreclaimable = 0,
           dirty = 0, shared = 0, huge_pages_total = 0, huge_pages_free = 0, huge_pages_reserved = 0,
           huge_pages_surplus = 0, huge_page_size = 0;
  bool has_available = false;  // the kernel wrote MemAvailable
};

// cached is "Cached" plus "SReclaimable". Without a MemAvailable line,
// available is estimated as free + buffers + cached.
MemInfo ParseMemInfo(std::string_view text);

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};

// The first three fields of /proc/loadavg.
Result<LoadAvg> ParseLoadAvg(std::string_view text);

// The counters of /proc/vmstat the paging scraper reads, as the kernel
// gives them (counts of pages, faults and swapped pages).
struct SwapStats {
  uint64_t sin = 0, sout = 0, pgin = 0, pgout = 0, pgfault = 0, pgmajfault = 0;
};
SwapStats ParseVMStat(std::string_view text);

// /proc/uptime's first field, whole seconds.
Result<uint64_t> ParseUptime(std::string_view text);

struct CPUInfo {
  uint64_t processor = 0;
  double mhz = 0;
  std::string physical_id;
  std::string core_id;
  std::string vendor_id;   // "vendor_id"
  std::string family;      // "cpu family"
  std::string model;       // "model"
  std::string model_name;  // "model name"
  int64_t stepping = 0;    // "stepping"; 0 when not a number
  int64_t cache_size = 0;  // "cache size" in kilobytes ("512 KB")
};
// One entry per "processor" line, in file order.
Result<std::vector<CPUInfo>> ParseCPUInfo(std::string_view text);

// One row of /proc/swaps.
struct PageFileStats {
  std::string device_name;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> cached_bytes;
};

// The swap device table read from path; every error discards the rows
// already parsed. Texts name the path ("/proc/swaps" here): "unexpected end-of-file in \"/proc/swaps\"",
// "couldn't parse \"/proc/swaps\": expected ≥4 fields in header but got
// [a b]", "couldn't parse \"/proc/swaps\": expected \"Use\" to be \"Used\"",
// "... expected ≥4 fields in row but got [...]", "couldn't parse 'Size'
// column in \"/proc/swaps\": ...", "couldn't parse 'Used' column in ...",
// "couldn't read file \"/proc/swaps\": token too long" (a line over 64 KiB).
Result<std::vector<PageFileStats>> ParseSwaps(std::string_view text, std::string_view path = "/proc/swaps");

// The state letter of /proc/<pid>/stat (the field after the command's
// closing parenthesis); 0 when the text holds none.
char ParseProcStatState(std::string_view text);

// The status name of a state letter ("sleep" for S, "" for unknown ones).
std::string_view StatusName(char state);

}  // namespace quarnel::hoststats
