// A loopback TCP peer that speaks no protocol, for tests of how a client
// fails: it accepts every connection on a thread of its own, writes a fixed
// answer (possibly none) and then either closes the connection at once or
// keeps it open, silent, until the listener goes.
//
//   nettest::RudeListener closing;                                  // accept, close
//   nettest::RudeListener garbage({.answer = "\xff junk", .keep_open = true});
//   ... "127.0.0.1:" + std::to_string(garbage.Port()) ...
//
// It listens on a port the kernel picks, from the ephemeral range, so it
// never takes one nettest::FreeLoopbackPort may hand out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/testing/loopback_listen.h"

namespace quarnel::nettest {

class RudeListener {
 public:
  struct Options {
    std::string answer{};    // written to every connection once accepted
    bool keep_open = false;  // false: closed after the answer
  };

  RudeListener() : RudeListener(Options{}) {}
  explicit RudeListener(Options opts) : opts_(std::move(opts)) {
    fd_ = ListenOnLoopback(64, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RudeListener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);  // only now: a number closed under a running accept could be reused
    for (int c : open_) ::close(c);
  }
  RudeListener(const RudeListener&) = delete;
  RudeListener& operator=(const RudeListener&) = delete;

  // 0 when no listener could be made.
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      if (!opts_.answer.empty()) (void)::send(c, opts_.answer.data(), opts_.answer.size(), MSG_NOSIGNAL);
      if (opts_.keep_open) {
        open_.push_back(c);  // read by the destructor only after the join
      } else {
        ::close(c);
      }
    }
  }

  Options opts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> open_;
};

}  // namespace quarnel::nettest
