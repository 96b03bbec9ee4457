// An nginx server for tests: its own configuration (-c) and prefix (-p) in
// a temporary directory, in the foreground, listening on a free loopback
// port, with the basic status page on /status and nothing else served (any
// other path answers 404). Runs as "nobody" when the test runs as root.
//
//   auto nginx = testservers::StartOrFail<testservers::Nginx>();
//   if (!nginx) GTEST_SKIP() << testservers::Nginx::SkipReason();
//   cfg.endpoint = nginx->StatusURL();
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class Nginx {
 public:
  // Null when the server is not installed or did not start (its log is
  // then printed).
  static std::unique_ptr<Nginx> Start();
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "nginx";

  int Port() const { return port_; }
  // "http://127.0.0.1:N/status"
  std::string StatusURL() const;

  // SIGTERM, then waits for the server to end (its port closes).
  void Stop() { proc_.Stop(); }
  // Starts it again on the same port; true once it answers.
  bool Restart();

 private:
  Nginx() = default;
  bool Run();
  fstest::TempDir dir_{"quarnel-nginx"};
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
