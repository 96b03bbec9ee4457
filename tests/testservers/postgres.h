// A PostgreSQL server for tests: a fresh cluster (initdb) in a temporary
// directory, run as "nobody" when the test runs as root, listening on a
// free loopback port and with its Unix socket in the same directory. The
// superuser "quarnel" logs in without a password over loopback.
//
//   auto pg = testservers::StartOrFail<testservers::Postgres>();
//   if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
//   sqldb::Open("postgres", pg->ConnString());
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class Postgres {
 public:
  static constexpr const char* kUser = "quarnel";

  // Null when the server programs are absent (SkipReason says so) or the
  // server did not come up (its log is printed).
  static std::unique_ptr<Postgres> Start();
  // With a lower (or higher) bound on the server's connections than 50.
  static std::unique_ptr<Postgres> Start(int max_connections);
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "PostgreSQL";

  int Port() const { return port_; }
  // "host=127.0.0.1 port=N user=quarnel dbname=postgres"
  std::string ConnString() const;

  // The server's log, a line for every connection among the rest
  // ("connection authorized: user=... database=...").
  std::string LogFile() const { return dir_ / "server.log"; }

  // SIGKILL to the server (connections break at once).
  void Kill() { proc_.Kill(); }
  // Starts the server again on the same port and data; true once it answers.
  bool Restart();

 private:
  Postgres() = default;
  bool Run();
  fstest::TempDir dir_{"quarnel-pg"};
  std::string bin_;
  int port_ = 0;
  int max_connections_ = 50;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
