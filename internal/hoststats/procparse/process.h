// The per-process files of the proc root: "<pid>/stat", "<pid>/status",
// "<pid>/io", "<pid>/cmdline" and "<pid>/limits" (also those of a task,
// "<pid>/task/<tid>/..."). Times are clock ticks; sizes bytes unless noted.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::procparse {

// "<pid>/stat": one line, "pid (comm) state ppid ...". The name may hold
// spaces and parentheses: it runs from the first "(" to the last ")".
struct ProcStat {
  int64_t pid = 0;
  std::string comm;  // as the kernel keeps it (at most 15 bytes)
  char state = 0;    // 'R', 'S', 'D', 'Z', 'T', 't', 'X', 'I' ...
  int64_t ppid = 0;
  uint64_t minflt = 0;  // minor page faults
  uint64_t majflt = 0;  // major page faults
  uint64_t utime = 0;   // user time, ticks
  uint64_t stime = 0;   // system time, ticks
  int64_t num_threads = 0;
  uint64_t starttime = 0;    // ticks after boot
  uint64_t vsize = 0;        // virtual memory, bytes
  int64_t rss = 0;           // resident pages
  uint64_t blkio_ticks = 0;  // ticks waiting for block I/O (delayacct_blkio_ticks; 0 when the kernel omits it)
  bool operator==(const ProcStat&) const = default;
};

// Fails with "<path>: ..." when the line is cut short or a field is not a
// number; a process whose file reads empty (it exited) fails too.
Result<ProcStat> ParseProcStat(std::string_view text, std::string_view path = "/proc/self/stat");

// "<pid>/status": "Key:\tvalue" lines. Kernel threads and zombies have no
// Vm lines; their sizes stay 0.
struct ProcStatus {
  std::string name;                         // "Name", escapes decoded
  char state = 0;                           // "State", its letter
  int64_t ppid = 0;                         // "PPid"
  std::array<uint32_t, 4> uids{};           // "Uid": real, effective, saved, file system
  std::array<uint32_t, 4> gids{};           // "Gid"
  int64_t threads = 0;                      // "Threads"
  uint64_t vm_size = 0;                     // "VmSize", bytes
  uint64_t vm_rss = 0;                      // "VmRSS", bytes
  uint64_t sigq_queued = 0;                 // "SigQ" before the slash: pending signals queued for the real user
  uint64_t sigq_limit = 0;                  // "SigQ" after the slash
  uint64_t voluntary_ctxt_switches = 0;     // "voluntary_ctxt_switches"
  uint64_t nonvoluntary_ctxt_switches = 0;  // "nonvoluntary_ctxt_switches"
  bool operator==(const ProcStatus&) const = default;
};

// Fills out from every line it understands; other keys are skipped. A known
// key whose value does not parse is reported ("<path>:<line>: ...") and the
// rest of the file is still read. A file without "Name" is an error.
Error ParseProcStatus(std::string_view text, ProcStatus& out, std::string_view path = "/proc/self/status");

// "<pid>/io" (readable only by the process's owner).
struct ProcIo {
  uint64_t rchar = 0;  // characters read
  uint64_t wchar = 0;  // characters written
  uint64_t syscr = 0;  // read calls
  uint64_t syscw = 0;  // write calls
  bool operator==(const ProcIo&) const = default;
};

// Fills what it finds; a missing or malformed one of the four is an error.
Error ParseProcIo(std::string_view text, ProcIo& out, std::string_view path = "/proc/self/io");

// "<pid>/cmdline": arguments separated by NUL bytes, the last one ended by
// NUL. Kernel threads and zombies have an empty file and no arguments; a
// process that rewrote its title without NUL bytes has one argument.
std::vector<std::string> ParseCmdline(std::string_view text);

// "<pid>/limits".
inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
struct ProcLimit {
  int resource = 0;   // RLIMIT_* number: 0 cpu time ... 11 pending signals ... 15 realtime timeout
  uint64_t soft = 0;  // kUnlimited for "unlimited"
  uint64_t hard = 0;
  bool operator==(const ProcLimit&) const = default;
};
inline constexpr int kLimitPendingSignals = 11;

// Appends one entry per known limit line, in file order (lines of limits this
// table does not know are skipped); a malformed value is reported and its
// line skipped.
Error ParseProcLimits(std::string_view text, std::vector<ProcLimit>& out, std::string_view path = "/proc/self/limits");

}  // namespace quarnel::procparse
