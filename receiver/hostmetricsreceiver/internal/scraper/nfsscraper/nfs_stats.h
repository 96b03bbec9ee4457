// The kernel's NFS client and server RPC statistics ("/proc/net/rpc/nfs" and
// "/proc/net/rpc/nfsd") read into records; the scraper reads them under the
// proc root of its context (nfsscraper.h).
//
// Reading (GetOSNfsStats, GetOSNfsdStats): a file that cannot be opened (the
// client or server is not active, access denied) gives no record and no
// error. Every fault inside a file discards the whole file: no record, one
// error, with these texts (<path> is the fixed path, <line> the line as read):
//   "Invalid line (<2 fields) in <path>: <line>"
//   "error parsing line to Uint64 in <path>: <line>: failed to convert string '<field>' to uint64: <why>"
//   "error parsing line in <path>: <line>: <handler error>"
//   "error scanning nfs client stats: <read error>" (server: "nfs server stats")
// A line longer than 64 KiB with its line end is the read error "token too
// long". Unknown keys are skipped unread; a repeated key replaces the member.
//
// The records hold names from the constant tables below (string_view into
// static storage), so they may outlive everything but the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel {
class Reader;
}  // namespace quarnel

namespace quarnel::nfsscraper {

inline constexpr std::string_view kNfsStatsPath = "/proc/net/rpc/nfs";
inline constexpr std::string_view kNfsdStatsPath = "/proc/net/rpc/nfsd";
// The longest line, line end included.
inline constexpr size_t kMaxLineSize = 64 * 1024;

// One counter of a procedure or operation line.
struct CallStats {
  int64_t nfs_version = 0;         // 3 or 4
  std::string_view nfs_call_name;  // from a name table
  uint64_t nfs_call_count = 0;
  bool operator==(const CallStats&) const = default;
};

// Client line "net"; the server's has the same fields.
struct NfsNetStats {
  uint64_t net_count = 0;
  uint64_t udp_count = 0;
  uint64_t tcp_count = 0;
  uint64_t tcp_connection_count = 0;
  bool operator==(const NfsNetStats&) const = default;
};
using NfsdNetStats = NfsNetStats;

// Client line "rpc".
struct NfsRPCStats {
  uint64_t rpc_count = 0;
  uint64_t retransmit_count = 0;
  uint64_t auth_refresh_count = 0;
  bool operator==(const NfsRPCStats&) const = default;
};

struct NfsStats {
  std::optional<NfsNetStats> nfs_net_stats;
  std::optional<NfsRPCStats> nfs_rpc_stats;
  std::vector<CallStats> nfs_v3_procedure_stats;  // "proc3"
  std::vector<CallStats> nfs_v4_operation_stats;  // "proc4"
};

// Server line "rc" (reply cache).
struct NfsdRepcacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t nocache = 0;
  bool operator==(const NfsdRepcacheStats&) const = default;
};
// Server line "fh" (file handles).
struct NfsdFhStats {
  uint64_t stale = 0;
  bool operator==(const NfsdFhStats&) const = default;
};
// Server line "io" (bytes).
struct NfsdIoStats {
  uint64_t read = 0;
  uint64_t write = 0;
  bool operator==(const NfsdIoStats&) const = default;
};
// Server line "th".
struct NfsdThreadStats {
  uint64_t threads = 0;
  bool operator==(const NfsdThreadStats&) const = default;
};
// Server line "rpc".
struct NfsdRPCStats {
  uint64_t rpc_count = 0;
  uint64_t bad_count = 0;
  uint64_t bad_fmt_count = 0;
  uint64_t bad_auth_count = 0;
  uint64_t bad_client_count = 0;
  bool operator==(const NfsdRPCStats&) const = default;
};

struct NfsdStats {
  std::optional<NfsdRepcacheStats> nfsd_repcache_stats;
  std::optional<NfsdFhStats> nfsd_fh_stats;
  std::optional<NfsdIoStats> nfsd_io_stats;
  std::optional<NfsdThreadStats> nfsd_thread_stats;
  std::optional<NfsdNetStats> nfsd_net_stats;
  std::optional<NfsdRPCStats> nfsd_rpc_stats;
  std::vector<CallStats> nfsd_v3_procedure_stats;  // "proc3"
  std::vector<CallStats> nfsd_v4_procedure_stats;  // "proc4"
  std::vector<CallStats> nfsd_v4_operation_stats;  // "proc4ops"
};

// Names of the counters of a call line by position (position 0 names the
// first counter after the leading count). They are attribute values.
extern const std::array<std::string_view, 22> kNfsV3ProcedureNames;   // "proc3" of both files
extern const std::array<std::string_view, 69> kNfsV4OperationNames;   // the client's "proc4"
extern const std::array<std::string_view, 2> kNfsdV4ProcedureNames;   // the server's "proc4"
extern const std::array<std::string_view, 76> kNfsdV4OperationNames;  // the server's "proc4ops"

// Reads kNfsStatsPath (kNfsdStatsPath), or the file given (the same file
// under a host root); the parse messages name the kernel's path.
Result<std::optional<NfsStats>> GetOSNfsStats(const std::string& file = std::string(kNfsStatsPath));
Result<std::optional<NfsdStats>> GetOSNfsdStats(const std::string& file = std::string(kNfsdStatsPath));

// The record of a whole client (server) file read from in.
Result<NfsStats> ParseNfsStats(Reader& in);
Result<NfsdStats> ParseNfsdStats(Reader& in);

// Each field as an unsigned decimal 64-bit integer; fails at the first that
// is not one: "failed to convert string '<field>' to uint64: <why>".
Result<std::vector<uint64_t>> ParseStringsToUint64s(std::span<const std::string_view> fields);

// A call line's values (the declared count, then the counters): "found empty
// stats line" for fewer than 2 values, "parsing nfs stats: unexpected field
// count" when the count is not the number of counters. Counters beyond the
// table are dropped.
Result<std::vector<CallStats>> ParseNfsCallStats(int64_t nfs_version, std::span<const std::string_view> names,
                                                 std::span<const uint64_t> values);

// "parsing nfs client RPC stats: unexpected field count: <n>" below 3 values.
Result<NfsRPCStats> ParseNfsRPCStats(std::span<const uint64_t> values);
// "parsing nfs server RPC stats: unexpected field count: <n>" below 5 values.
Result<NfsdRPCStats> ParseNfsdRPCStats(std::span<const uint64_t> values);

}  // namespace quarnel::nfsscraper
