// The kernel's per-device I/O counters (the proc root's "diskstats").
//
// A line is "major minor name" and at least 11 counters (kernels since 4.18
// add discard and flush counters, which are not read); older kernels print
// partitions with 4 counters, which are read as reads, sectors read, writes,
// sectors written. Byte counts are 512-byte sectors times 512; times are
// milliseconds. Devices whose counters are all zero are not listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::procparse {

struct DiskCounters {
  std::string name;
  uint64_t read_count = 0;   // completed reads
  uint64_t write_count = 0;  // completed writes
  uint64_t merged_read_count = 0;
  uint64_t merged_write_count = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_time = 0;         // ms spent reading
  uint64_t write_time = 0;        // ms spent writing
  uint64_t io_time = 0;           // ms with I/O in progress
  uint64_t weighted_io = 0;       // weighted ms with I/O in progress
  uint64_t iops_in_progress = 0;  // operations in flight
  bool operator==(const DiskCounters&) const = default;
};

// Appends one record per device line of text, in file order. Lines that do
// not parse are skipped and reported as "<path>:<line>: ..." in the error;
// the lines before and after them are still listed.
Error ParseDiskstats(std::string_view text, std::vector<DiskCounters>& out, std::string_view path = "/proc/diskstats");

}  // namespace quarnel::procparse
