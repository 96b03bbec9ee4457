// A MariaDB server for tests: a fresh data directory (mariadb-install-db)
// in a temporary directory, listening on a free loopback port and with its
// socket in the same directory. The user "quarnel" (password
// kPassword) has every privilege from any host; the database "quarnel"
// exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class MariaDb {
 public:
  static constexpr const char* kUser = "quarnel";
  static constexpr const char* kPassword = "quarnel-pw";
  static constexpr const char* kDatabase = "quarnel";

  struct Options {
    bool performance_schema = false;  // with the statement and wait "current" consumers
    bool log_bin = false;             // a binary log (a replication source)
    int server_id = 1;
    // TLS offered with a certificate for 127.0.0.1 signed by a test CA
    // (CaFile()); OtherCaFile() signed nothing of the server's.
    bool tls = false;
    std::vector<std::string> extra_args{};  // more server options
  };

  // Null when the server is not installed or did not start (its log is
  // then printed).
  static std::unique_ptr<MariaDb> Start();
  static std::unique_ptr<MariaDb> Start(const Options& opts);
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "MariaDB";

  int Port() const { return port_; }
  // "quarnel:quarnel-pw@tcp(127.0.0.1:N)/quarnel"
  std::string DataSource() const;

  void Kill() { proc_.Kill(); }
  void Pause() { proc_.Pause(); }
  void Resume() { proc_.Resume(); }
  std::string CaFile() const { return certs_.CAFile(); }
  std::string OtherCaFile() const { return certs_.OtherCAFile(); }
  bool Restart();

 private:
  MariaDb() = default;
  bool Run();
  bool MakeCertificates();
  Options opts_{};
  fstest::TempDir dir_{"quarnel-mariadb"};
  certtest::TestCertificates certs_{dir_.Path()};
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
