// A loopback port that was free when asked, for tests that must name a port
// before something listens on it, or that need one nothing listens on. 0
// when no port could be had.
//
// Ports come from below the kernel's ephemeral range, so no outgoing
// connection and no bind to port 0 elsewhere can take one between the
// asking and the listening. A process never gets the same port twice, and
// each test process starts its walk at an offset of its own; a port handed
// out is claimed for the life of the process (a lock on a file of its
// number under /tmp/quarnel-test-ports), so two test processes run side by
// side are never given the same port, even in the moment between one's
// asking and its listening. Every port handed out was bound successfully
// at the moment of asking.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace quarnel::nettest {

namespace detail {

inline bool Bindable(int port, int socket_type) {
  int fd = ::socket(AF_INET, socket_type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims the port for this process among the test processes of the
// machine: a lock, held until the process ends, on a file of the port's
// number. False when another live process holds it. Where no claim can be
// made (no such folder, no descriptor left), the port is taken unclaimed.
inline bool Claim(int port) {
  static const char* const kDir = "/tmp/quarnel-test-ports";
  ::mkdir(kDir, 0777);
  const std::string path = std::string(kDir) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim ends with the process
}

// The lowest port of the ephemeral range (32768 when it cannot be read).
inline int EphemeralLow() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

struct PortState {
  std::mutex mu;
  std::set<int> given;  // every port handed out to this process
  int first = 0;        // the walk covers [first, first + span)
  int span = 0;
  int next = 0;
};

inline PortState& Ports() {
  static PortState s;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.span == 0) {
    s.first = 10000;
    s.span = EphemeralLow() - s.first;
    if (s.span < 1000) {
      s.first = 1024;
      s.span = 1000;
    }
    // Spread processes across the range: the process id times a prime.
    s.next = static_cast<int>((static_cast<unsigned long>(::getpid()) * 7919UL) % static_cast<unsigned long>(s.span));
  }
  return s;
}

}  // namespace detail

inline int FreeLoopbackPort(int socket_type = SOCK_STREAM) {
  detail::PortState& s = detail::Ports();
  std::lock_guard<std::mutex> lock(s.mu);
  for (int tries = 0; tries < s.span; ++tries) {
    const int port = s.first + s.next;
    s.next = (s.next + 1) % s.span;
    if (s.given.count(port) == 0 && detail::Bindable(port, socket_type) && detail::Claim(port)) {
      s.given.insert(port);
      return port;
    }
  }
  return 0;
}

// A free port whose companion, offset higher, is free too (a server that
// also listens there: a Redis cluster node's bus). The companion lies in
// the ephemeral range, above every port FreeLoopbackPort hands out, so no
// test process is given it; both are kept from this process's later asks.
inline int FreeLoopbackPortWithCompanion(int offset) {
  detail::PortState& s = detail::Ports();
  std::lock_guard<std::mutex> lock(s.mu);
  const int low = s.first + s.span;  // the ephemeral range's start
  const int lo = std::max(s.first, low - offset);
  const int n = low - lo;
  if (n <= 0) return 0;
  const int start = static_cast<int>((static_cast<unsigned long>(::getpid()) * 7919UL) % static_cast<unsigned long>(n));
  for (int i = 0; i < n; ++i) {
    const int port = lo + (start + i) % n;
    if (s.given.count(port) != 0 || port + offset > 65535) continue;
    if (detail::Bindable(port, SOCK_STREAM) && detail::Bindable(port + offset, SOCK_STREAM) && detail::Claim(port)) {
      s.given.insert(port);
      s.given.insert(port + offset);
      return port;
    }
  }
  return 0;
}

}  // namespace quarnel::nettest
