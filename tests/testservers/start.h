// For tests: a database server that is installed must start. Its absence
// lets a test skip; a failed start fails the test (the server's log is
// printed above), so that a machine with the server never passes a test
// that ran without it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

namespace quarnel::testservers {

template <class Server>
std::unique_ptr<Server> StartOrFail() {
  std::unique_ptr<Server> s = Server::Start();
  if (s == nullptr && Server::Installed()) ADD_FAILURE() << Server::kName << " is installed but did not start";
  return s;
}

}  // namespace quarnel::testservers
