// For tests: a database server that is installed must start. Its absence
// lets a test skip; a failed start fails the test program (the server's
// log is printed above), so that a machine with the server never passes or
// skips a test that ran without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarnel::testservers {

// A failed start ends the test program at once, failed: a test that went
// on would skip for want of the server, and a skip hides the failure (a
// skipped test's output marks it skipped, whatever else it says).
template <class Server, class... Args>
std::unique_ptr<Server> StartOrFail(const Args&... args) {
  std::unique_ptr<Server> s = Server::Start(args...);
  if (s == nullptr && Server::Installed()) {
    ADD_FAILURE() << Server::kName << " is installed but did not start (its log is above)";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return s;
}

}  // namespace quarnel::testservers
