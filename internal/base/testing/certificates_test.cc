/*
 * Checks generated certificate files from outside, with the openssl command as judge: exit
 * statuses show whether a chain holds, printed text shows names, extensions and public keys. The
 * first test makes one set of files in a temporary directory and from then on only reads them, so
 * a failed Make ends it at once. The second expects Make to answer false.
 */
#include "internal/base/testing/certificates.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/testing/tempdir.h"

namespace quarnel::certtest {
namespace {

// What the openssl command makes of the files: the chains, the purposes,
// the names, and each key belonging to its certificate.
TEST(TestCertificatesTest, FilesFormTheChainsTheirNamesSay) {
  const fstest::TempDir dir("quarnel-certs");
  const TestCertificates certs(dir.Path());
  // The apostrophe and the spaces matter: the subjects must reach the certificates unchanged, or
  // the CN searches below fail.
  ASSERT_TRUE(certs.Make({.server_names = "IP:127.0.0.1,DNS:db.test",
                          .server_subject = "/CN=it's a server",
                          .client_subject = "/CN=a client"},
                         dir / "openssl.log"));
  const std::string ca = certs.CAFile(), other = certs.OtherCAFile();
  const std::string server = certs.ServerCertFile(), client = certs.ClientCertFile();
  struct Case {
    const char* what;
    std::string command;
    int status;  // 0: succeeds
  };
  // Statuses are compared exactly, so a refused chain (2) is not mistaken for a command that never
  // ran: a shell that cannot find openssl exits with 127.
  const Case verify[] = {
      {"server by the CA", "openssl verify -purpose sslserver -CAfile " + ca + " " + server, 0},
      {"client by the CA", "openssl verify -purpose sslclient -CAfile " + ca + " " + client, 0},
      {"server by the other CA", "openssl verify -CAfile " + other + " " + server, 2},
      {"client by the other CA", "openssl verify -CAfile " + other + " " + client, 2},
      {"the CAs themselves",
       "openssl verify -CAfile " + ca + " " + ca + " && openssl verify -CAfile " + other + " " + other, 0},
  };
  for (const Case& c : verify) {
    std::string out;
    EXPECT_EQ(proctest::RunCommand(c.command + " 2>&1", out), c.status) << c.what << ": " << out;
  }

  std::string out;
  ASSERT_EQ(proctest::RunCommand("openssl x509 -noout -subject -ext subjectAltName -in " + server, out), 0);
  EXPECT_NE(out.find("CN = it's a server"), std::string::npos) << out;
  EXPECT_NE(out.find("IP Address:127.0.0.1, DNS:db.test"), std::string::npos) << out;
  ASSERT_EQ(proctest::RunCommand("openssl x509 -noout -subject -in " + client, out), 0);
  EXPECT_NE(out.find("CN = a client"), std::string::npos) << out;
  ASSERT_EQ(proctest::RunCommand("openssl x509 -noout -ext basicConstraints,keyUsage -in " + ca, out), 0);
  // openssl prints the value on the line under the extension's name, indented, so this one search
  // demands both the critical mark and CA:TRUE.
  EXPECT_NE(out.find("critical\n    CA:TRUE"), std::string::npos) << out;
  EXPECT_NE(out.find("Certificate Sign"), std::string::npos) << out;

  const std::pair<std::string, std::string> pairs[] = {{server, certs.ServerKeyFile()},
                                                       {client, certs.ClientKeyFile()}};
  for (const auto& [cert, key] : pairs) {
    std::string from_cert, from_key;
    ASSERT_EQ(proctest::RunCommand("openssl x509 -noout -pubkey -in " + cert, from_cert), 0);
    ASSERT_EQ(proctest::RunCommand("openssl pkey -pubout -in " + key, from_key), 0);
    EXPECT_EQ(from_cert, from_key) << key << " is not the key of " << cert;
    // Two empty outputs would also compare equal; this makes sure a key was printed.
    EXPECT_NE(from_cert.find("BEGIN PUBLIC KEY"), std::string::npos);
  }
}

TEST(TestCertificatesTest, FailsWhereNothingCanBeWritten) {
  EXPECT_FALSE(TestCertificates("/nonexistent/certs").Make({}));
}

}  // namespace
}  // namespace quarnel::certtest
