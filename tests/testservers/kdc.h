// An MIT Kerberos KDC for tests: a fresh realm (EXAMPLE.TEST) in a temporary
// directory, krb5kdc in the foreground on a free loopback port (UDP and
// TCP), with a user principal that has a password and a service principal
// whose key is in a keytab.
//
//   auto kdc = testservers::StartOrFail<testservers::Kdc>();
//   if (!kdc) GTEST_SKIP() << testservers::Kdc::SkipReason();
//   login(kdc->ClientConfig(), "alice@EXAMPLE.TEST", testservers::Kdc::kPassword);
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class Kdc {
 public:
  static constexpr const char* kRealm = "EXAMPLE.TEST";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "alice-Secret-1";
  static constexpr const char* kService = "agent";  // its key is in Keytab()
  static constexpr const char* kName = "MIT Kerberos KDC";

  static std::unique_ptr<Kdc> Start();
  static bool Installed();
  static std::string SkipReason();

  int Port() const { return port_; }
  // A krb5.conf naming this KDC for the realm.
  const std::string& ClientConfig() const { return client_conf_; }
  const std::string& Keytab() const { return keytab_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  Kdc() = default;
  fstest::TempDir dir_{"quarnel-kdc"};
  int port_ = 0;
  std::string client_conf_, keytab_;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
