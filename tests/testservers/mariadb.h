// A MariaDB server for tests: a fresh data directory (mariadb-install-db)
// in a temporary directory, listening on a free loopback port and with its
// socket in the same directory. The user "quarnel" (password
// kPassword) has every privilege from any host; the database "quarnel"
// exists.
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class MariaDb {
 public:
  static constexpr const char* kUser = "quarnel";
  static constexpr const char* kPassword = "quarnel-pw";
  static constexpr const char* kDatabase = "quarnel";

  // Null when the server is not installed or did not start (its log is
  // then printed).
  static std::unique_ptr<MariaDb> Start();
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "MariaDB";

  int Port() const { return port_; }
  // "quarnel:quarnel-pw@tcp(127.0.0.1:N)/quarnel"
  std::string DataSource() const;

  void Kill() { proc_.Kill(); }
  bool Restart();

 private:
  MariaDb() = default;
  bool Run();
  fstest::TempDir dir_{"quarnel-mariadb"};
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
