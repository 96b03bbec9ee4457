// The host statistics reader's per-device operations: block-device I/O
// counters, network interface counters, TCP connection counts and the
// connection-tracking table, from the files under the context's proc root
// (parsed by procparse/). A file that can't be read, or a line of it that
// does not parse, fails the operation.
#pragma once

#include <cstdint>
#include <string>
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

// The TCP sockets of "net/tcp" and "net/tcp6" (a missing IPv6 table is
// skipped); no process's descriptors are read. Under the agent's own proc
// root the same sockets come from the kernel's socket-diagnostics dump,
// which costs a fraction of the tables' text; the tables are read when it
// fails.
Result<procparse::TcpStateCounts> TcpConnections(const Context& ctx);

struct ConntrackStats {
  int64_t count = 0;
  int64_t max = 0;
};
// "sys/net/netfilter/nf_conntrack_count" and "nf_conntrack_max".
Result<ConntrackStats> Conntrack(const Context& ctx);

// A mounted file system as the file-system scraper sees it.
struct Partition {
  std::string device;  // the source; "/dev/root" and device-mapper names resolved to the block device
  std::string mount_point;
  std::string fs_type;
  std::vector<std::string> options;  // the first is the effective mode, "ro" or "rw"
  bool operator==(const Partition&) const = default;
};
// The mount table: entries and an error may come together (lines that did
// not parse are reported, the others listed).
struct Partitions {
  std::vector<Partition> list{};
  Error err{};
};
// The mount table of process 1 under the proc root, or the agent's own when
// that can't be read. Without all, only file systems of the types that
// "filesystems" lists as backed by a device, and no bind or repeated mounts.
Partitions ListPartitions(const Context& ctx, bool all);

struct FsUsage {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes available to unprivileged users
  uint64_t used = 0;   // total less every free block
  uint64_t inodes_used = 0;
  uint64_t inodes_free = 0;
};
// statvfs of the file system holding path ("statfs <path>: <cause>").
Result<FsUsage> Usage(const std::string& path);

}  // namespace quarnel::hoststats
