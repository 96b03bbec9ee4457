/*
 * Turns the options into a redis-server command line, waits until the server answers PING, and
 * talks to it through redis-cli. Start settles options, certificates and port once, so Restart can
 * call Run again and get the same server on the same port. Run's readiness check uses Cli as tests
 * do, which means CliBase has to match the TLS and password settings that Run passes. Pause and
 * Resume find the process through the pid file.
 */
#include "tests/testservers/redis.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/testing/command.h"
#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr const char* kRedisCli = "/usr/bin/redis-cli";

std::string ReadRedisFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes s one literal shell word. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string RedisShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string Redis::SkipReason() {
  return std::string("Redis is not installed (") + kRedisServer + " and " + kRedisCli +
         "; packages redis-server, redis-tools)";
}

// openssl is required even when no TLS is asked for, so the answer does not depend on the options.
bool Redis::Installed() { return Executable(kRedisServer) && Executable(kRedisCli) && Executable("/usr/bin/openssl"); }

std::unique_ptr<Redis> Redis::Start(const Options& opts) {
  if (!Installed()) return nullptr;
  std::unique_ptr<Redis> r(new Redis());
  r->opts_ = opts;
  // The server writes its pid file and cluster state here as nobody, so the directory must change
  // hands before Run.
  GiveToServerUser(r->dir_.Path());
  if (opts.tls && !r->MakeCertificates()) {
    PrintServerLog(r->dir_ / "server.log");
    return nullptr;
  }
  // A cluster node also listens 10000 ports higher.
  r->port_ = opts.cluster ? nettest::FreeLoopbackPortWithCompanion(10000) : nettest::FreeLoopbackPort();
  if (r->port_ == 0) return nullptr;
  if (!r->Run()) {
    PrintServerLog(r->dir_ / "server.log");
    return nullptr;
  }
  return r;
}

bool Redis::MakeCertificates() {
  const bool ok = certs_.Make(
      {.server_names = "IP:127.0.0.1,DNS:localhost,DNS:redis.test", .server_subject = "/CN=redis.test"},
      dir_ / "server.log");
  // The test creates these files, but the server has to read them, the private key included, as
  // nobody.
  for (const std::string& f : {certs_.CAFile(), certs_.ServerCertFile(), certs_.ServerKeyFile()}) GiveToServerUser(f);
  return ok;
}

bool Redis::Run() {
  const std::string d = dir_.Path();
  const std::string log = d + "/server.log";
  const std::string port = std::to_string(port_);
  std::vector<std::string> argv{kRedisServer};
  if (opts_.sentinel) {
    // A sentinel needs a writable configuration file naming what it watches.
    const std::string conf = d + "/sentinel.conf";
    // Written only on the first run: a sentinel rewrites this file with its own state, which a
    // restart should find again.
    if (::access(conf.c_str(), F_OK) != 0) {
      std::ofstream(conf) << "sentinel monitor quarnel 127.0.0.1 1 1\n";
      GiveToServerUser(conf);
    }
    argv.push_back(conf);
    argv.push_back("--sentinel");
  }
  argv.insert(argv.end(), {"--bind", "127.0.0.1", "--dir", d, "--pidfile", d + "/redis.pid"});
  if (!opts_.sentinel) argv.insert(argv.end(), {"--save", "", "--appendonly", "no"});
  if (opts_.tls) {
    // Port 0 closes the plain listener, leaving TLS as the only way in. Client certificates are
    // not demanded, so redis-cli needs just the CA file.
    argv.insert(argv.end(),
                {"--port", "0", "--tls-port", port, "--tls-cert-file", certs_.ServerCertFile(), "--tls-key-file",
                 certs_.ServerKeyFile(), "--tls-ca-cert-file", certs_.CAFile(), "--tls-auth-clients", "no"});
  } else {
    argv.insert(argv.end(), {"--port", port});
  }
  if (!opts_.requirepass.empty()) argv.insert(argv.end(), {"--requirepass", opts_.requirepass});
  if (!opts_.user.empty()) {
    // In ACL rules ">" adds a password, "~*" allows every key, "&*" every channel and "+@all"
    // every command.
    argv.insert(argv.end(), {"--user", opts_.user, "on", ">" + opts_.user_password, "~*", "&*", "+@all"});
  }
  if (opts_.cluster) {
    argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", d + "/nodes.conf"});
  }
  if (!proc_.Start(argv, log, true)) return false;
  // Up to two minutes: a loaded machine starts it slowly.
  for (int i = 0; i < 1200; ++i) {
    // Cli gives "" while nothing accepts the connection, and an authentication error does not
    // start with PONG either, so both lead to another try.
    if (Cli({"PING"}).starts_with("PONG")) {
      // A fresh node takes every slot; after a restart nodes.conf keeps
      // them and the command fails harmlessly.
      if (opts_.cluster) (void)Cli({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<std::string> Redis::CliBase() const {
  std::vector<std::string> argv{kRedisCli, "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (opts_.tls) argv.insert(argv.end(), {"--tls", "--cacert", certs_.CAFile()});
  if (!opts_.requirepass.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", opts_.requirepass});
  return argv;
}

std::string Redis::Cli(const std::vector<std::string>& args) const {
  std::string cmd;
  for (const std::string& a : CliBase()) cmd += RedisShellQuote(a) + " ";
  for (const std::string& a : args) cmd += RedisShellQuote(a) + " ";
  std::string out;
  // The redirection stays outside the quotes so that the shell acts on it. Cli({"GET", "a b"})
  // ends in 'GET' 'a b' 2>/dev/null.
  if (proctest::RunCommand(cmd + "2>/dev/null", out) != 0) return "";
  return out;
}

int Redis::Pid() const {
  const std::string text = ReadRedisFile(dir_ / "redis.pid");
  // Callers must check for a positive pid before signalling, because kill with -1 addresses every
  // process the test may signal.
  return text.empty() ? -1 : std::stoi(text);
}

void Redis::Pause() const {
  if (int pid = Pid(); pid > 0) ::kill(pid, SIGSTOP);
}

void Redis::Resume() const {
  if (int pid = Pid(); pid > 0) ::kill(pid, SIGCONT);
}

bool Redis::Restart() {
  // Kill returns after the process is reaped, so its port is released before Run starts the next
  // one.
  proc_.Kill();
  return Run();
}

}  // namespace quarnel::testservers
