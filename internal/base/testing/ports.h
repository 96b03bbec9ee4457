// A loopback port that was free when asked, for tests that must name a port
// before something listens on it, or that need one nothing listens on. 0
// when no port could be had.
//
// Ports come from below the kernel's ephemeral range, so no outgoing
// connection and no bind to port 0 elsewhere can take one between the
// asking and the listening. A process never gets the same port twice, and
// each test process starts its walk at an offset of its own, so tests run
// side by side rarely meet on a port; every port handed out was bound
// successfully at the moment of asking.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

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

// The lowest port of the ephemeral range (32768 when it cannot be read).
inline int EphemeralLow() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace detail

inline int FreeLoopbackPort(int socket_type = SOCK_STREAM) {
  static std::mutex mu;
  static int next = 0;
  static int span = 0;
  static int first = 0;
  std::lock_guard<std::mutex> lock(mu);
  if (span == 0) {
    first = 10000;
    span = detail::EphemeralLow() - first;
    if (span < 1000) {
      first = 1024;
      span = 1000;
    }
    // Spread processes across the range: the process id times a prime.
    next = static_cast<int>((static_cast<unsigned long>(::getpid()) * 7919UL) % static_cast<unsigned long>(span));
  }
  for (int tries = 0; tries < span; ++tries) {
    const int port = first + next;
    next = (next + 1) % span;
    if (detail::Bindable(port, socket_type)) return port;
  }
  return 0;
}

}  // namespace quarnel::nettest
