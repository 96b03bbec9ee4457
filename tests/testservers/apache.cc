/*
 * Writes a small server configuration into a temporary directory and runs the installed Apache on
 * it in the foreground. Start prepares the directory and then calls Run, which launches the
 * process and waits for its port; Restart stops the process and calls Run again with the same
 * files and port.
 */
#include "tests/testservers/apache.h"

#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kApacheServer = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

}  // namespace

std::string Apache::SkipReason() {
  return std::string("the Apache HTTP server is not installed (") + kApacheServer + "; package apache2)";
}

bool Apache::Installed() { return Executable(kApacheServer); }

std::unique_ptr<Apache> Apache::Start() {
  if (!Installed()) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Apache> a(new Apache());
  a->port_ = nettest::FreeLoopbackPort();
  const std::string d = a->dir_.Path();
  {
    // The inner scope closes the file, and so flushes it, before the server reads it.
    std::ofstream f(a->dir_ / "httpd.conf");
    f << "ServerRoot \"" << d << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << a->port_ << "\n"
      << "PidFile \"" << d << "/httpd.pid\"\nDefaultRuntimeDir \"" << d << "\"\nMutex file:" << d << " default\n"
      << "ErrorLog \"" << d << "/error.log\"\nLogLevel warn\n"
      << "LoadModule mpm_event_module " << kApacheModules << "/mod_mpm_event.so\n"
      << "LoadModule authz_core_module " << kApacheModules << "/mod_authz_core.so\n"
      << "LoadModule status_module " << kApacheModules << "/mod_status.so\n"
      << "StartServers 1\nServerLimit 2\nThreadsPerChild 5\nMaxRequestWorkers 10\n"
      << "ExtendedStatus On\nDocumentRoot \"" << d << "/htdocs\"\n"
      << "<Location \"/server-status\">\n  SetHandler server-status\n  Require all granted\n</Location>\n";
  }
  // Makes the DocumentRoot named above. It comes before the change of owner, which is recursive
  // and so covers both this directory and httpd.conf.
  RunToEnd({"/bin/mkdir", "-p", a->dir_ / "htdocs"}, "/dev/null", false);
  RunToEnd({"/bin/chown", "-R", "nobody:nogroup", d}, "/dev/null", false);
  GiveToServerUser(d);
  if (!a->Run()) {
    PrintServerLog(a->dir_ / "server.log");
    PrintServerLog(a->dir_ / "error.log");
    return nullptr;
  }
  return a;
}

bool Apache::Run() {
  if (!proc_.Start({kApacheServer, "-f", dir_ / "httpd.conf", "-DFOREGROUND"}, dir_ / "server.log", true)) return false;
  // Up to 600 waits of 50 ms, about 30 seconds.
  for (int i = 0; i < 600; ++i) {
    if (PortOpen(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Apache::Restart() {
  proc_.Stop();
  return Run();
}

std::string Apache::StatusURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/server-status?auto"; }

}  // namespace quarnel::testservers
