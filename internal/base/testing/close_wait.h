// How many TCP connections of a process's network namespace wait in
// CLOSE-WAIT (the peer closed, this side did not) with the loopback port as
// their peer, read from /proc/<process>/net/tcp and tcp6. For tests that a
// closed peer's connections are closed at last, not kept.
//
//   EXPECT_TRUE(Eventually([&] { return nettest::CloseWaitTo(backend_port, agent.Pid()) == 0; }));
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quarnel::nettest {

// `pid` 0 is this process.
inline int CloseWaitTo(int port, pid_t pid = 0) {
  const std::string proc = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/net/";
  int n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "08") continue;  // 08: CLOSE-WAIT
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

}  // namespace quarnel::nettest
