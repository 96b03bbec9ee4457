/*
 * Builds a primary PostgreSQL server with TLS and WAL archiving, clones it with pg_basebackup and
 * starts the clone as a hot standby. The order in Start matters: certificates and file owners come
 * before the primary, and the primary must answer before it can be copied. Start returns once both
 * servers accept connections, which does not yet mean that WAL is streaming; WaitStreaming waits
 * for that.
 */
#include "tests/testservers/postgres_pair.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kPairBinDir = "/usr/lib/postgresql/15/bin";

// True once the server on this loopback port accepts connections. A standby passes too, as soon as
// it is consistent and allows read-only queries.
bool PairReady(const std::string& bin, int port) {
  // Two minutes: a loaded machine starts servers slowly.
  for (int i = 0; i < 1200; ++i) {
    if (RunToEnd({bin + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port)}, "/dev/null", false)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::string PostgresPair::SkipReason() {
  return std::string("PostgreSQL 15 is not installed (") + kPairBinDir +
         "/initdb, postgres and pg_basebackup; package postgresql)";
}

bool PostgresPair::Installed() {
  const std::string bin = kPairBinDir;
  // The extension's library is checked as well, because the primary preloads it and a server does
  // not start when a preloaded library is missing.
  return Executable(bin + "/initdb") && Executable(bin + "/postgres") && Executable(bin + "/pg_isready") &&
         Executable(bin + "/pg_basebackup") && Executable("/usr/bin/openssl") &&
         std::filesystem::exists("/usr/lib/postgresql/15/lib/pg_stat_statements.so");
}

std::unique_ptr<PostgresPair> PostgresPair::Start() {
  if (!Installed()) return nullptr;
  std::unique_ptr<PostgresPair> p(new PostgresPair());
  p->bin_ = kPairBinDir;
  const std::string& bin = p->bin_;
  const std::string dir = p->dir_.Path();
  const std::string primary = p->dir_ / "primary";
  const std::string replica = p->dir_ / "replica";
  const std::string archive = p->dir_ / "archive";
  const std::string log = p->dir_ / "server.log";
  std::filesystem::create_directories(archive);
  // A CA and a certificate for 127.0.0.1 signed by it, and a second CA.
  if (!p->certs_.Make({.server_names = "IP:127.0.0.1", .server_subject = "/CN=127.0.0.1"}, log)) {
    PrintServerLog(log);
    return nullptr;
  }
  // PostgreSQL refuses a private key owned by its own user that group or others can access, so the
  // mode is narrowed to 0600 before the key changes hands.
  std::filesystem::permissions(p->certs_.ServerKeyFile(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  GiveToServerUser(p->certs_.ServerKeyFile());
  // The server's user creates "primary" and "replica" in dir, and the archive command writes into
  // archive, so both must belong to that user before initdb runs.
  GiveToServerUser(dir);
  GiveToServerUser(archive);
  if (!RunToEnd({bin + "/initdb", "-D", primary, "-U", kUser, "--auth=trust", "--no-sync", "-E", "UTF8"}, log, true)) {
    PrintServerLog(log);
    return nullptr;
  }
  {
    // Appended after initdb has written the file and before the server first reads it. The keyword
    // "replication" is needed because a database field of "all" does not match physical
    // replication connections.
    std::ofstream hba(primary + "/pg_hba.conf", std::ios::app);
    hba << "host replication all 127.0.0.1/32 trust\n";
  }
  p->primary_port_ = nettest::FreeLoopbackPort();
  // The settings go on the command line, not into postgresql.conf, so the base backup does not
  // carry them to the replica. In archive_command the server replaces %p with the path of a
  // finished WAL segment and %f with its file name. An archive_timeout of 0 forces no segment
  // switches, so a segment is archived when it fills up or is switched explicitly.
  // pg_stat_statements must be preloaded because it reserves shared memory at startup.
  if (!p->primary_.Start({bin + "/postgres",
                          "-D",
                          primary,
                          "-p",
                          std::to_string(p->primary_port_),
                          "-k",
                          dir,
                          "-c",
                          "listen_addresses=127.0.0.1",
                          "-c",
                          "fsync=off",
                          "-c",
                          "max_connections=50",
                          "-c",
                          "wal_level=replica",
                          "-c",
                          "archive_mode=on",
                          "-c",
                          "archive_command=cp %p " + archive + "/%f",
                          "-c",
                          "archive_timeout=0",
                          "-c",
                          "shared_preload_libraries=pg_stat_statements",
                          "-c",
                          "compute_query_id=on",
                          "-c",
                          "track_functions=all",
                          "-c",
                          "ssl=on",
                          "-c",
                          "ssl_cert_file=" + p->certs_.ServerCertFile(),
                          "-c",
                          "ssl_key_file=" + p->certs_.ServerKeyFile()},
                         log, true) ||
      !PairReady(bin, p->primary_port_)) {
    PrintServerLog(log);
    return nullptr;
  }
  // -R writes standby.signal and the connection settings for the primary into the copy, which is
  // what makes the next server a standby. -X stream fetches the WAL written during the backup
  // alongside it, so the copy can reach a consistent state.
  if (!RunToEnd({bin + "/pg_basebackup", "-h", "127.0.0.1", "-p", std::to_string(p->primary_port_), "-U", kUser, "-D",
                 replica, "-R", "-X", "stream", "--no-sync"},
                log, true)) {
    PrintServerLog(log);
    return nullptr;
  }
  // Picked while the primary is already listening, so its port is no longer free and the two
  // differ.
  p->replica_port_ = nettest::FreeLoopbackPort();
  // max_connections must not be below the primary's 50, or the standby refuses to allow queries.
  // hot_standby lets it accept read-only sessions during recovery, which PairReady depends on.
  if (!p->replica_.Start({bin + "/postgres", "-D", replica, "-p", std::to_string(p->replica_port_), "-k", dir, "-c",
                          "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=50", "-c",
                          "archive_mode=off", "-c", "hot_standby=on"},
                         log, true) ||
      !PairReady(bin, p->replica_port_)) {
    PrintServerLog(log);
    return nullptr;
  }
  return p;
}

std::string PostgresPair::ConnString() const {
  return "host=127.0.0.1 port=" + std::to_string(primary_port_) + " user=" + kUser + " dbname=postgres";
}

// Waits about a minute at most for a standby to reach the streaming state, and returns false if
// none does.
bool PostgresPair::WaitStreaming() const {
  // Fails (division by zero) until a replica streams.
  const std::string probe = "SELECT 1 / (SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming')::int";
  for (int i = 0; i < 600; ++i) {
    // psql's exit status carries the answer: with no streaming replica the query is 1 / 0, an
    // error and a non-zero exit; with one it is 1 / 1 and the exit status is 0.
    if (RunToEnd({bin_ + "/psql", "-h", "127.0.0.1", "-p", std::to_string(primary_port_), "-U", kUser, "-d", "postgres",
                  "-tAc", probe},
                 "/dev/null", false)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace quarnel::testservers
