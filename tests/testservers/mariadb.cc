/*
 * Brings up a private MariaDB server. Start creates the data directory, makes certificates when
 * TLS is wanted, settles ownership and a port, then leaves the launch to Run, which builds the
 * command line from the stored options and waits until the port answers. Restart goes through Run
 * too, so the new server has the data, port and options of the one before. Run reports failure as
 * false; Start turns that into null after printing the log.
 */
#include "tests/testservers/mariadb.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";
constexpr const char* kServer = "/usr/sbin/mariadbd";
// InnoDB's redo log and temporary tablespace at a few megabytes instead of
// the defaults' 96 and 12: a data directory of 26 MB instead of 126, for
// the many servers a test run starts at once (a full disk fails them all).
// The bootstrap and the server are given the same sizes.
constexpr const char* kSmallFiles[] = {"--innodb-log-file-size=4M",
                                       "--innodb-temp-data-file-path=ibtmp1:4M:autoextend"};

}  // namespace

std::string MariaDb::SkipReason() {
  return std::string("MariaDB is not installed (") + kInstallDb + " and " + kServer + "; package mariadb-server)";
}

bool MariaDb::Installed() { return Executable(kInstallDb) && Executable(kServer); }

std::unique_ptr<MariaDb> MariaDb::Start() { return Start(Options{}); }

std::unique_ptr<MariaDb> MariaDb::Start(const Options& opts) {
  if (!Installed()) return nullptr;
  std::unique_ptr<MariaDb> db(new MariaDb());
  db->opts_ = opts;
  GiveToServerUser(db->dir_.Path());
  const std::string log = db->dir_ / "server.log";
  const std::string init = db->dir_ / "init.sql";
  {
    // The inner block closes the file, and so flushes it, before a server reads it. Run passes it
    // as --init-file, so it is executed at each start; IF NOT EXISTS lets it pass over a database
    // and user that are already there.
    std::ofstream f(init);
    f << "CREATE DATABASE IF NOT EXISTS " << kDatabase << ";\n"
      << "CREATE USER IF NOT EXISTS '" << kUser << "'@'%' IDENTIFIED BY '" << kPassword << "';\n"
      << "GRANT ALL PRIVILEGES ON *.* TO '" << kUser << "'@'%' WITH GRANT OPTION;\n";
  }
  // Its own directory for temporary files: servers of tests that run at
  // once name theirs alike in a shared /tmp, and a bootstrap that meets
  // another's files aborts.
  const std::string tmp = db->dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  GiveToServerUser(tmp);
  std::vector<std::string> install = {kInstallDb,
                                      "--no-defaults",
                                      "--datadir=" + (db->dir_ / "data"),
                                      "--tmpdir=" + tmp,
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db",
                                      "--user=nobody"};
  for (const char* a : kSmallFiles) install.emplace_back(a);
  if (!RunToEnd(install, log, false)) {
    PrintServerLog(log);
    return nullptr;
  }
  if (opts.tls && !db->MakeCertificates()) {
    PrintServerLog(log);
    return nullptr;
  }
  // Comes after the certificates, so that they and the server's key change owner with the rest of
  // the directory. The result is not checked.
  RunToEnd({"/bin/chown", "-R", "nobody:nogroup", db->dir_.Path()}, "/dev/null", false);
  // Picked after the slow steps, which keeps short the time in which another process could take
  // the port.
  db->port_ = nettest::FreeLoopbackPort();
  if (!db->Run()) {
    PrintServerLog(log);
    return nullptr;
  }
  return db;
}

bool MariaDb::MakeCertificates() {
  return certs_.Make({.server_names = "IP:127.0.0.1,DNS:localhost", .server_subject = "/CN=127.0.0.1"},
                     dir_ / "server.log");
}

bool MariaDb::Run() {
  const std::string log = dir_ / "server.log";
  // --no-defaults must be the first option; it keeps the machine's own option files out. With
  // innodb-flush-log-at-trx-commit=0 the redo log is written about once a second instead of at
  // each commit, so a Kill can lose the latest transactions.
  std::vector<std::string> argv = {kServer,
                                   "--no-defaults",
                                   "--datadir=" + (dir_ / "data"),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + (dir_ / "mysqld.sock"),
                                   "--pid-file=" + (dir_ / "mysqld.pid"),
                                   "--tmpdir=" + (dir_ / "tmp"),
                                   "--init-file=" + (dir_ / "init.sql"),
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--max-connections=50",
                                   "--server-id=" + std::to_string(opts_.server_id)};
  for (const char* a : kSmallFiles) argv.emplace_back(a);
  if (opts_.log_bin) {
    argv.push_back("--log-bin=" + (dir_ / "data/binlog"));
  } else {
    argv.push_back("--skip-log-bin");
  }
  if (opts_.performance_schema) {
    for (const char* a : {"--performance-schema=ON", "--performance-schema-consumer-events-statements-current=ON",
                          "--performance-schema-consumer-events-waits-current=ON",
                          "--performance-schema-consumer-events-statements-history=ON"}) {
      argv.emplace_back(a);
    }
  }
  if (opts_.tls) {
    argv.push_back("--ssl-ca=" + certs_.CAFile());
    argv.push_back("--ssl-cert=" + certs_.ServerCertFile());
    argv.push_back("--ssl-key=" + certs_.ServerKeyFile());
  }
  // Last, because a later option overrides an earlier one: a test can replace --max-connections=50
  // this way.
  for (const std::string& a : opts_.extra_args) argv.push_back(a);
  if (!proc_.Start(argv, log, true)) {
    return false;
  }
  // Two minutes: a loaded machine (every test binary at once) starts it
  // slowly.
  for (int i = 0; i < 1200; ++i) {
    if (PortOpen(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The old process has to go first, since both would use the same port, socket and data directory.
// True once the port answers again.
bool MariaDb::Restart() {
  proc_.Kill();
  return Run();
}

std::string MariaDb::DataSource() const {
  return std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + kDatabase;
}

}  // namespace quarnel::testservers
