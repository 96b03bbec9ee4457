/*
 * Builds a throwaway Kerberos realm with the MIT tools and hands back a running KDC, or null.
 * Start writes the KDC's and the client's configuration, creates the database and its principals,
 * exports the service key, and only then launches krb5kdc and waits for its port. The tools are
 * pointed to their configuration by two environment variables, so they read the files in the
 * temporary directory rather than the system's.
 */
#include "tests/testservers/kdc.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {

namespace {

constexpr const char* kKdc = "/usr/sbin/krb5kdc";
constexpr const char* kUtil = "/usr/sbin/kdb5_util";
constexpr const char* kAdmin = "/usr/sbin/kadmin.local";

}  // namespace

bool Kdc::Installed() { return Executable(kKdc) && Executable(kUtil) && Executable(kAdmin); }

std::string Kdc::SkipReason() {
  return "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
}

std::unique_ptr<Kdc> Kdc::Start() {
  if (!Installed()) return nullptr;
  std::unique_ptr<Kdc> k(new Kdc());
  const std::string dir = k->dir_.Path();
  k->port_ = nettest::FreeLoopbackPort();
  const std::string port = std::to_string(k->port_);
  const std::string kdc_conf = dir + "/kdc.conf";
  std::ofstream(kdc_conf) << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port
                          << "\n kdc_tcp_listen = 127.0.0.1:" << port << "\n[realms]\n " << kRealm
                          << " = {\n  database_name = " << dir << "/principal\n  key_stash_file = " << dir
                          << "/stash\n  acl_file = " << dir << "/kadm5.acl\n  kdc_listen = 127.0.0.1:" << port
                          << "\n  kdc_tcp_listen = 127.0.0.1:" << port << "\n }\n[logging]\n kdc = FILE:" << dir
                          << "/kdc.log\n";
  std::ofstream(dir + "/kadm5.acl") << "";
  k->client_conf_ = dir + "/krb5.conf";
  std::ofstream(k->client_conf_) << "[libdefaults]\n default_realm = " << kRealm
                                 << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                                 << "[realms]\n " << kRealm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
  k->keytab_ = dir + "/agent.keytab";
  const std::string env_kdc = "KRB5_KDC_PROFILE=" + kdc_conf;
  const std::string env_cli = "KRB5_CONFIG=" + k->client_conf_;
  const std::string log = dir + "/setup.log";
  auto admin = [&](const std::string& query) {
    return RunToEnd({"/usr/bin/env", env_kdc, env_cli, kAdmin, "-r", kRealm, "-q", query}, log, false);
  };
  // The order matters: the database must exist before principals can be added, and the service
  // principal before its key is exported. -P saves a prompt for the master password; -s writes the
  // stash file from which krb5kdc reads the master key when it starts.
  if (!RunToEnd({"/usr/bin/env", env_kdc, env_cli, kUtil, "-r", kRealm, "create", "-s", "-P", "master-Key-1"}, log,
                false) ||
      !admin(std::string("addprinc -pw ") + kPassword + " " + kUser) ||
      !admin(std::string("addprinc -randkey ") + kService) || !admin("ktadd -k " + k->keytab_ + " " + kService)) {
    PrintServerLog(log);
    return nullptr;
  }
  // -n keeps krb5kdc in the foreground; as a daemon it would detach from the process started here.
  if (!k->proc_.Start({"/usr/bin/env", env_kdc, env_cli, kKdc, "-n", "-r", kRealm}, dir + "/krb5kdc.log", false)) {
    PrintServerLog(dir + "/krb5kdc.log");
    return nullptr;
  }
  // Up to 200 tries 50 ms apart, so about ten seconds, for the KDC to listen.
  for (int i = 0; i < 200; ++i) {
    if (PortOpen(k->port_)) return k;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  PrintServerLog(dir + "/krb5kdc.log");
  PrintServerLog(dir + "/kdc.log");
  return nullptr;
}

}  // namespace quarnel::testservers
