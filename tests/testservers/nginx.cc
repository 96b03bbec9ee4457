/*
 * Writes a private nginx configuration into a temporary directory, starts the server on it and
 * polls the port until it opens. Start hands the object out only after Run succeeds. Restart
 * reuses the same directory and port, so a status URL taken earlier stays valid.
 */
#include "tests/testservers/nginx.h"

#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kNginxServer = "/usr/sbin/nginx";

}  // namespace

std::string Nginx::SkipReason() { return std::string("nginx is not installed (") + kNginxServer + "; package nginx)"; }

bool Nginx::Installed() { return Executable(kNginxServer); }

std::unique_ptr<Nginx> Nginx::Start() {
  if (!Installed()) return nullptr;
  std::unique_ptr<Nginx> n(new Nginx());
  n->port_ = nettest::FreeLoopbackPort();
  const std::string d = n->dir_.Path();
  {
    std::ofstream f(n->dir_ / "nginx.conf");
    // With "daemon off" the master stays the process that proc_ started, so Stop reaches it. The
    // enclosing block closes the stream, so the file is complete before nginx reads it.
    f << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\nevents { worker_connections 64; }\n"
      << "http {\n  access_log off;\n";
    // nginx creates these directories at startup; naming each one keeps them under d instead of at
    // the paths built into the binary.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      f << "  " << t << "_temp_path " << d << "/tmp_" << t << ";\n";
    }
    f << "  server {\n    listen 127.0.0.1:" << n->port_ << ";\n    location = /status { stub_status; }\n  }\n}\n";
  }
  // The result is ignored, since an unprivileged test cannot change owners and already owns the
  // files.
  RunToEnd({"/bin/chown", "-R", "nobody:nogroup", d}, "/dev/null", false);
  GiveToServerUser(d);
  if (!n->Run()) {
    PrintServerLog(n->dir_ / "server.log");
    PrintServerLog(n->dir_ / "error.log");
    return nullptr;
  }
  return n;
}

bool Nginx::Run() {
  if (!proc_.Start({kNginxServer, "-p", dir_.Path(), "-c", dir_ / "nginx.conf"}, dir_ / "server.log", true))
    return false;
  // 600 tries 50 ms apart, so about 30 seconds of sleeping at most.
  for (int i = 0; i < 600; ++i) {
    if (PortOpen(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Nginx::Restart() {
  proc_.Stop();
  return Run();
}

std::string Nginx::StatusURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/status"; }

}  // namespace quarnel::testservers
