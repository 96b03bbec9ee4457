// The amount of memory the process may use: its control group's memory
// limit when one is set (version 2 or version 1), the host's total memory
// otherwise. Every error on the way is returned unchanged; only a missing
// or unset limit falls back to the host figure.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace quarnel::iruntime {

// Where the files are read; tests point them at fixtures.
struct Options {
  std::string mountinfo_path = "/proc/self/mountinfo";
  std::string cgroup_path = "/proc/self/cgroup";
  std::string cgroup_v2_dir = "/sys/fs/cgroup";
  std::string meminfo_path = "/proc/meminfo";
};

// Bytes.
Result<uint64_t> TotalMemory(const Options& opts = {});

// The host's total physical memory in bytes ("MemTotal" of the memory
// information file).
Result<uint64_t> ReadMemInfo(const std::string& meminfo_path = "/proc/meminfo");

}  // namespace quarnel::iruntime
