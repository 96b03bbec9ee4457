// The loopback listener of the AMQP test peers: a socket on 127.0.0.1 at a
// free port and a thread that serves its connections one after another,
// each with the peer's handler. Destroying it stops the thread: the
// listener and the connection being served are shut down, which ends a
// handler blocked reading or writing it.
//
// A peer holds it as its last member, so that it is stopped before the
// members its handler uses go:
//
//   LoopbackPeer server_{[this](int c, const std::atomic<bool>& stop) { ... }};
//
// The helpers below are the peers' common socket steps.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/testing/loopback_listen.h"

namespace quarnel::azureeventhubreceiver::testing {

class LoopbackPeer {
 public:
  // Serves one connection (the peer closes it after); stop is set once the
  // peer is being destroyed.
  using Handler = std::function<void(int conn, const std::atomic<bool>& stop)>;

  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = nettest::ListenOnLoopback(16, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackPeer() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);  // ends a blocked read or write
    }
    thread_.join();
    ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // 0 when the listener could not be set up.
  int Port() const { return port_; }

  static std::string Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  static bool Send(int c, const std::string& bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly n bytes into out; false when the connection ends first.
  static bool Read(int c, std::string& out, size_t n) {
    out.assign(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(c, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        conn_ = c;
      }
      handler_(c, stop_);
      {
        std::lock_guard lock(mu_);
        conn_ = -1;
        ::close(c);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int conn_ = -1;  // the connection being served
  std::thread thread_;
};

}  // namespace quarnel::azureeventhubreceiver::testing
