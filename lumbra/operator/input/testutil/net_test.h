// Test helpers of the network inputs: loopback sockets, running outside
// programs, and waiting for entries to arrive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::input::testutil {

// Waits (up to 20 s) until the condition holds; its last value.
inline bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline size_t Count(helper::testing::Sink& s) {
  std::lock_guard lock(s.mu);
  return s.received.size();
}

// The bodies received so far.
inline std::vector<std::string> Bodies(helper::testing::Sink& s) {
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  for (auto& e : s.received) {
    const std::string* b = e->body.AsString();
    out.push_back(b != nullptr ? *b : "<not text>");
  }
  return out;
}

// The port of "host:port".
inline int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// An input built from cfg and started, writing to the sink "out"; port is
// the one of the address bound(*op) gives. Stopped at the end.
template <typename I>
struct StartedInput {
  std::shared_ptr<I> op;
  std::shared_ptr<helper::testing::Sink> sink = helper::testing::Sink::Make("out");
  int port = 0;

  template <typename C, typename BoundFn>
  StartedInput(C cfg, BoundFn bound) {
    cfg.input.output = {"out"};
    auto built = cfg.Build({});
    EXPECT_TRUE(built.ok()) << built.error().Message();
    if (!built.ok()) return;
    op = std::static_pointer_cast<I>(built.value());
    EXPECT_TRUE(op->SetOutputs({sink}).ok());
    Error err = op->Start(nullptr);
    EXPECT_TRUE(err.ok()) << err.Message();
    port = PortOf(bound(*op));
  }
  ~StartedInput() {
    if (op) {
      EXPECT_TRUE(op->Stop().ok());
    }
  }
  StartedInput(const StartedInput&) = delete;
  StartedInput& operator=(const StartedInput&) = delete;
};

// The configuration with a loopback address on a free port when it names none.
template <typename C>
C OnLoopback(C cfg) {
  if (cfg.base.listen_address.empty()) cfg.base.listen_address = "127.0.0.1:0";
  return cfg;
}

// A loopback socket of the type connected to the port; -1 on failure.
inline int Connect(int port, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True once the peer has closed (a read gives 0 or an error) within 20 s.
inline bool PeerClosed(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Runs a shell command; its exit status.
inline int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace quarnel::input::testutil
