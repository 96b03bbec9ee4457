// A loopback AMQP peer for tests of the client's frame bounds: it answers
// every connection's protocol header with the SASL header and the header of
// a frame announcing `announced` bytes, then keeps writing filler after it
// (up to `flood` bytes) for as long as the client reads. A client that
// trusts the announced length buffers the filler; one that refuses the
// frame closes the connection after a few socket buffers' worth.
//
//   testing::OversizedFramePeer peer({.announced = 1u << 30});
//   ... "Endpoint=sb://127.0.0.1:" + std::to_string(peer.Port()) + ...
//   peer.Sent()  // bytes of filler the client took before it closed
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quarnel::azureeventhubreceiver::testing {

class OversizedFramePeer {
 public:
  struct Options {
    uint32_t announced = 1u << 30;
    int64_t flood = int64_t{256} << 20;
  };

  explicit OversizedFramePeer(Options opts) : opts_(opts) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OversizedFramePeer() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);  // ends a blocked write
    }
    thread_.join();
    ::close(fd_);
  }
  OversizedFramePeer(const OversizedFramePeer&) = delete;
  OversizedFramePeer& operator=(const OversizedFramePeer&) = delete;

  int Port() const { return port_; }
  // Connections served to their end (the client closed, or the flood was
  // all written), and the filler bytes the last of them took.
  int Served() const { return served_.load(); }
  int64_t Sent() const { return sent_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        conn_ = c;
      }
      int64_t sent = 0;
      if (Greet(c)) {
        // A frame header: size, data offset 2, type 1 (SASL), channel 0.
        const std::string head = Be32(opts_.announced) + std::string("\x02\x01\x00\x00", 4);
        if (Send(c, head)) {
          const std::string filler(64 << 10, '\0');
          while (!stop_ && sent < opts_.flood) {
            const ssize_t n = ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
            sent_.store(sent);
          }
        }
      }
      sent_.store(sent);
      {
        std::lock_guard lock(mu_);
        conn_ = -1;
        ::close(c);
      }
      served_.fetch_add(1);
    }
  }

  static std::string Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  static bool Send(int c, const std::string& bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  static bool Read(int c, std::string& out, size_t n) {
    out.assign(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(c, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The client's SASL header, answered with the peer's.
  static bool Greet(int c) {
    std::string header;
    return Read(c, header, 8) && Send(c, std::string("AMQP\x03\x01\x00\x00", 8));
  }

  Options opts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int conn_ = -1;  // the connection being served
  std::atomic<int> served_{0};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

}  // namespace quarnel::azureeventhubreceiver::testing
