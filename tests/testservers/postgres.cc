/*
 * Creates a fresh PostgreSQL cluster, runs a server on it and waits until pg_isready reports that
 * it accepts connections. Start prepares the directory, the data and the port once; Run only
 * launches and polls, which lets Restart call it again on the same data and port.
 */
#include "tests/testservers/postgres.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

}  // namespace

std::string Postgres::SkipReason() {
  return std::string("PostgreSQL 15 is not installed (") + kBinDir + "/initdb and postgres; package postgresql)";
}

bool Postgres::Installed() {
  const std::string bin = kBinDir;
  return Executable(bin + "/initdb") && Executable(bin + "/postgres") && Executable(bin + "/pg_isready");
}

std::unique_ptr<Postgres> Postgres::Start() { return Start(50); }

std::unique_ptr<Postgres> Postgres::Start(int max_connections) {
  const std::string bin = kBinDir;
  if (!Installed()) return nullptr;
  std::unique_ptr<Postgres> pg(new Postgres());
  pg->bin_ = bin;
  pg->max_connections_ = max_connections;
  // Must come before initdb, which runs as the server's user and creates "data" inside this
  // directory.
  GiveToServerUser(pg->dir_.Path());
  const std::string data = pg->dir_ / "data";
  const std::string log = pg->dir_ / "server.log";
  if (!RunToEnd({bin + "/initdb", "-D", data, "-U", kUser, "--auth=trust", "--no-sync", "-E", "UTF8"}, log, true)) {
    PrintServerLog(log);
    return nullptr;
  }
  pg->port_ = nettest::FreeLoopbackPort();
  if (!pg->Run()) {
    PrintServerLog(log);
    return nullptr;
  }
  return pg;
}

bool Postgres::Run() {
  const std::string log = dir_ / "server.log";
  // With fsync off, committed data still survives a SIGKILL of the server, because the kernel
  // holds the written pages; only a crash of the machine could lose them.
  if (!proc_.Start({bin_ + "/postgres", "-D", dir_ / "data", "-p", std::to_string(port_), "-k", dir_.Path(), "-c",
                    "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "log_connections=on", "-c",
                    "max_connections=" + std::to_string(max_connections_)},
                   log, true)) {
    return false;
  }
  // Two minutes: a loaded machine (every test binary at once) starts it
  // slowly.
  for (int i = 0; i < 1200; ++i) {
    // An open port would not be enough: a server that is still starting up or recovering rejects
    // connections, and pg_isready then exits non-zero.
    if (RunToEnd({bin_ + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_)}, "/dev/null", false)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Postgres::Restart() {
  // SIGKILL leaves no shutdown checkpoint, so the next start replays the WAL first; the polling in
  // Run covers that time.
  proc_.Kill();
  return Run();
}

std::string Postgres::ConnString() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser + " dbname=postgres";
}

}  // namespace quarnel::testservers
