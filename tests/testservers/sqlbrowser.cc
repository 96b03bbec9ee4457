/*
 * Answers UDP requests on loopback from one background thread. The constructor settles the socket
 * and port_ before starting the thread, so Serve reads them without a lock; last_ is guarded by
 * mu_. The destructor joins the thread before closing the socket it uses.
 */
#include "tests/testservers/sqlbrowser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel::testservers {

std::string SqlBrowserAnswer(const std::string& data) {
  std::string out(1, '\x05');
  // The length goes low byte first: 300 bytes give 0x2c, then 0x01.
  out += static_cast<char>(data.size() & 0xff);
  out += static_cast<char>(data.size() >> 8);
  return out + data;
}

SqlBrowserFake::SqlBrowserFake(Options options) : options_(std::move(options)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(options_.port));
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // Reads back the port the kernel chose when the option was 0.
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

SqlBrowserFake::~SqlBrowserFake() {
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string SqlBrowserFake::LastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void SqlBrowserFake::Serve() {
  char buf[2048];
  while (!stop_ && port_ != 0) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The 20 ms timeout lets the loop notice stop_ without traffic.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    {
      std::lock_guard lock(mu_);
      last_.assign(buf, static_cast<size_t>(n));
    }
    // With ignore = 2, requests 1 and 2 get nothing and the third is answered.
    if (++requests_ <= options_.ignore || options_.reply.empty()) continue;
    (void)::sendto(fd_, options_.reply.data(), options_.reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace quarnel::testservers
