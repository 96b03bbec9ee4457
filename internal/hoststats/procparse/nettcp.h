// TCP connection counts by state from the kernel's socket tables (the proc
// root's "net/tcp" and "net/tcp6"); nothing else is read, in particular no
// process's descriptors.
//
// Each line after the header is "sl: local remote st ..."; sockets of one
// table that agree in both addresses and ports and in state (listeners
// sharing a port) count once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/error.h"

namespace quarnel::procparse {

// By the kernel's state code; index 0 stands for every other code, whose
// name is empty.
inline constexpr std::array<std::string_view, 12> kTcpStateNames = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

struct TcpStateCounts {
  std::array<uint64_t, kTcpStateNames.size()> by_state{};  // indexed like kTcpStateNames
  uint64_t Total() const;
};

// The same counts from the kernel's socket-diagnostics dump of one address
// family (netlink messages of type SOCK_DIAG_BY_FAMILY), with the same rule
// for duplicates. Feed each received buffer in turn; Add returns true once
// the dump's end arrives, an error for a failed or malformed dump.
class SockDiagCounter {
 public:
  explicit SockDiagCounter(TcpStateCounts& counts) : counts_(counts) {}
  Result<bool> Add(std::string_view buffer);

 private:
  TcpStateCounts& counts_;
  std::unordered_set<std::string> seen_;
};

// Adds the sockets of one table to counts. Lines that do not parse are
// skipped and reported as "<path>:<line>: ..."; the others still count.
Error ParseNetTcp(std::string_view text, TcpStateCounts& counts, std::string_view path = "/proc/net/tcp");

}  // namespace quarnel::procparse
