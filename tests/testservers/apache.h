// An Apache HTTP server for tests: its own configuration (-f) in a
// temporary directory, in the foreground, listening on a free loopback
// port, with the status module on /server-status (ExtendedStatus On) and
// nothing else served (any other path answers 404). Runs as "nobody" when
// the test runs as root.
//
//   auto httpd = testservers::StartOrFail<testservers::Apache>();
//   if (!httpd) GTEST_SKIP() << testservers::Apache::SkipReason();
//   cfg.endpoint = httpd->StatusURL();
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class Apache {
 public:
  // Null when the server is not installed or did not start (its log is
  // then printed).
  static std::unique_ptr<Apache> Start();
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "Apache HTTP server";

  int Port() const { return port_; }
  // "http://127.0.0.1:N/server-status?auto"
  std::string StatusURL() const;

  // SIGTERM, then waits for the server to end (its port closes).
  void Stop() { proc_.Stop(); }
  // Starts it again on the same port; true once it answers.
  bool Restart();

 private:
  Apache() = default;
  bool Run();
  fstest::TempDir dir_{"quarnel-apache"};
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
