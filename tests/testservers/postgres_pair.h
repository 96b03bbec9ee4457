// Two PostgreSQL servers for tests: a primary that archives its write-ahead
// log into a temporary directory, preloads pg_stat_statements
// (compute_query_id on) and offers TLS with a certificate for 127.0.0.1
// from a test CA (CaFile; OtherCaFile is a CA that did not sign it), and a
// streaming replica made from it with
// pg_basebackup -R on another loopback port. Both are run as "nobody" when
// the test runs as root and killed however the test ends. The superuser
// "quarnel" logs in without a password over loopback.
//
//   auto pair = testservers::StartOrFail<testservers::PostgresPair>();
//   if (!pair) GTEST_SKIP() << testservers::PostgresPair::SkipReason();
//   pair->PrimaryPort(); pair->ReplicaPort(); pair->SocketDir();
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class PostgresPair {
 public:
  static constexpr const char* kUser = "quarnel";
  static constexpr const char* kName = "PostgreSQL (primary and replica)";

  static std::unique_ptr<PostgresPair> Start();
  static bool Installed();
  static std::string SkipReason();

  int PrimaryPort() const { return primary_port_; }
  int ReplicaPort() const { return replica_port_; }
  std::string CaFile() const { return certs_.CAFile(); }
  std::string OtherCaFile() const { return certs_.OtherCAFile(); }
  // The directory of the primary's Unix socket.
  std::string SocketDir() const { return dir_.Path(); }
  // "host=127.0.0.1 port=N user=quarnel dbname=postgres" of the primary.
  std::string ConnString() const;
  // True once the replica streams from the primary.
  bool WaitStreaming() const;
  // The primary (its postmaster and every backend) stops answering, and
  // answers again.
  void PausePrimary() { primary_.PauseWithChildren(); }
  void ResumePrimary() { primary_.ResumeWithChildren(); }

 private:
  PostgresPair() = default;
  fstest::TempDir dir_{"quarnel-pgpair"};
  certtest::TestCertificates certs_{dir_.Path()};
  std::string bin_;
  int primary_port_ = 0;
  int replica_port_ = 0;
  ServerProcess primary_;
  ServerProcess replica_;
};

}  // namespace quarnel::testservers
