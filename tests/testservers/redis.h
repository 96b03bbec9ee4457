// A Redis server for tests: redis-server on a free loopback port in a
// temporary directory, without persistence, run as "nobody" when the test
// runs as root. Options add a password, an ACL user, TLS only (certificates
// of a CA made for the server), cluster mode or sentinel mode.
//
//   auto r = testservers::StartOrFail<testservers::Redis>();  // or StartRedisOrFail(options)
//   if (!r) GTEST_SKIP() << testservers::Redis::SkipReason();
//   r->Cli({"SET", "k", "v"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"
#include "tests/testservers/start.h"

namespace quarnel::testservers {

class Redis {
 public:
  struct Options {
    std::string requirepass{};  // the default user's password
    std::string user{};         // an ACL user with every right ...
    std::string user_password{};
    bool tls = false;  // TLS only (no plain port)
    bool cluster = false;
    bool sentinel = false;
  };

  static std::unique_ptr<Redis> Start() { return Start(Options{}); }
  static std::unique_ptr<Redis> Start(const Options& opts);
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "Redis";

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // TLS: the CA that signed the server's certificate (names 127.0.0.1,
  // localhost and redis.test), and another CA that did not.
  std::string CAFile() const { return certs_.CAFile(); }
  std::string OtherCAFile() const { return certs_.OtherCAFile(); }

  // Runs redis-cli against the server (as the default user, with TLS when
  // the server has it); its standard output, or "" when it failed.
  std::string Cli(const std::vector<std::string>& args) const;
  // The server's INFO reply, as redis-cli prints it.
  std::string Info() const { return Cli({"INFO", "all"}); }

  void Kill() { proc_.Kill(); }
  // SIGSTOP / SIGCONT: the server keeps its connections and answers nothing.
  void Pause() const;
  void Resume() const;
  // Starts the server again on the same port; true once it answers.
  bool Restart();

 private:
  Redis() = default;
  bool MakeCertificates();
  bool Run();
  int Pid() const;
  std::vector<std::string> CliBase() const;
  Options opts_;
  fstest::TempDir dir_{"quarnel-redis"};
  certtest::TestCertificates certs_{dir_.Path()};
  int port_ = 0;
  ServerProcess proc_;
};

// StartOrFail (start.h) with options: a server that is installed but does
// not start ends the test program, failed.
inline std::unique_ptr<Redis> StartRedisOrFail(const Redis::Options& opts) {
  std::unique_ptr<Redis> s = Redis::Start(opts);
  if (s == nullptr && Redis::Installed()) {
    ADD_FAILURE() << Redis::kName << " is installed but did not start (its log is above)";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return s;
}

}  // namespace quarnel::testservers
