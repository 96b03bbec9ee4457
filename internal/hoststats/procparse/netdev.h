// Per-interface traffic counters (the proc root's "net/dev") and the
// connection-tracking counters ("sys/net/netfilter/nf_conntrack_count" and
// "nf_conntrack_max").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::procparse {

struct InterfaceCounters {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_recv = 0;
  uint64_t errout = 0;   // errors on output
  uint64_t errin = 0;    // errors on input
  uint64_t dropout = 0;  // packets dropped on output
  uint64_t dropin = 0;   // packets dropped on input
  bool operator==(const InterfaceCounters&) const = default;
};

// Appends one record per interface line, in file order (the two header lines
// are skipped). A line is "name:" and 16 counters, 8 received then 8 sent;
// lines that do not parse are skipped and reported as "<path>:<line>: ...".
Error ParseNetDev(std::string_view text, std::vector<InterfaceCounters>& out, std::string_view path = "/proc/net/dev");

// The signed 32-bit decimal on the first line of a connection-tracking file
// (white space around it allowed): "<path>: no integer on the first line:
// <line>" otherwise.
Result<int64_t> ParseConntrackValue(std::string_view text, std::string_view path);

}  // namespace quarnel::procparse
