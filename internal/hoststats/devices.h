// The host statistics reader's per-device operations: block-device I/O
// counters, network interface counters, TCP connection counts and the
// connection-tracking table, from the files under the context's proc root
// (parsed by procparse/). A file that can't be read, or a line of it that
// does not parse, fails the operation.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hoststats/procparse/diskstats.h"
#include "internal/hoststats/procparse/netdev.h"
#include "internal/hoststats/procparse/nettcp.h"

namespace quarnel::hoststats {

// "diskstats": every device with a non-zero counter, in file order.
Result<std::vector<procparse::DiskCounters>> IOCounters(const Context& ctx);

// "net/dev": one record per interface, in file order.
Result<std::vector<procparse::InterfaceCounters>> NetIOCounters(const Context& ctx);

// "net/tcp" and "net/tcp6" (a missing IPv6 table is skipped); no process's
// descriptors are read.
Result<procparse::TcpStateCounts> TcpConnections(const Context& ctx);

struct ConntrackStats {
  int64_t count = 0;
  int64_t max = 0;
};
// "sys/net/netfilter/nf_conntrack_count" and "nf_conntrack_max".
Result<ConntrackStats> Conntrack(const Context& ctx);

}  // namespace quarnel::hoststats
