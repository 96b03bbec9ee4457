// Certificates for the TLS peers of tests, made with the openssl command in
// a directory of the test's: a CA, a second CA that signed nothing, and a
// server and a client certificate signed by the first. Keys are EC P-256 and
// certificates are valid for two days; both CAs carry basicConstraints
// CA:TRUE and keyUsage keyCertSign, critical.

//   certtest::TestCertificates certs(dir.Path());
//   if (!certs.Make({.server_names = "IP:127.0.0.1"}, dir / "openssl.log")) ...
//   cfg.ca_file = certs.CAFile(); ... certs.ServerCertFile(), certs.ServerKeyFile()
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include "internal/base/testing/command.h"

namespace quarnel::certtest {

class TestCertificates {
 public:
  struct Names {
    std::string server_names = "DNS:localhost,IP:127.0.0.1";  // the server certificate's subjectAltName
    std::string server_subject = "/CN=localhost";
    std::string client_subject = "/CN=quarnel-client";
  };

  explicit TestCertificates(std::string dir) : dir_(std::move(dir)) {}

  // Makes every file below; the commands' output is appended to log. False
  // when a command failed.
  bool Make(const Names& names, const std::string& log = "/dev/null") const {
    if (!(std::ofstream(dir_ + "/server.ext") << "subjectAltName=" << names.server_names << "\n")) return false;
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string ca =
        "-x509 -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign ";
    const std::string sign = "openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 ";
    const std::string steps[] = {
        key + ca + "-subj /CN=quarnel-test-ca -keyout ca.key -out ca.crt",
        key + ca + "-subj /CN=quarnel-other-ca -keyout other-ca.key -out other-ca.crt",
        key + "-subj " + Quote(names.server_subject) + " -keyout server.key -out server.csr",
        sign + "-in server.csr -extfile server.ext -out server.crt",
        key + "-subj " + Quote(names.client_subject) + " -keyout client.key -out client.csr",
        sign + "-in client.csr -out client.crt",
    };
    std::string script = "cd " + Quote(dir_);
    for (const std::string& step : steps) script += " && " + step;
    std::string out;
    return proctest::RunCommand("(" + script + ") >>" + Quote(log) + " 2>&1", out) == 0;
  }

  const std::string& Dir() const { return dir_; }
  std::string CAFile() const { return dir_ + "/ca.crt"; }
  std::string OtherCAFile() const { return dir_ + "/other-ca.crt"; }
  std::string ServerCertFile() const { return dir_ + "/server.crt"; }
  std::string ServerKeyFile() const { return dir_ + "/server.key"; }
  std::string ClientCertFile() const { return dir_ + "/client.crt"; }
  std::string ClientKeyFile() const { return dir_ + "/client.key"; }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string dir_;
};

}  // namespace quarnel::certtest
