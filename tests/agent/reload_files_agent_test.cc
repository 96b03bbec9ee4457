// SIGHUP after a renewed certificate: the configuration text is the same,
// but the files it names hold another certificate and key, which the agent
// must serve once it reloaded; a SIGHUP with nothing renewed still keeps
// the running service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/command.h"
#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace fs = std::filesystem;

// The subject of the certificate the TLS server on the port serves, as the
// openssl command prints it ("subject=CN = ..."); empty when no handshake.
// The two certificates of a test have distinct common names, neither a
// part of the other.
std::string ServedSubject(int port) {
  std::string out;
  proctest::RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null",
                       out);
  return out;
}

// Copies from/server.{crt,key} over the files the agent reads, each by a
// rename, as a renewal tool does.
void InstallServerPair(const certtest::TestCertificates& from, const fs::path& cert, const fs::path& key) {
  for (const auto& [src, dst] :
       {std::pair{fs::path(from.ServerCertFile()), cert}, std::pair{fs::path(from.ServerKeyFile()), key}}) {
    const fs::path tmp = dst.string() + ".new";
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, dst);
  }
}

// Two server certificates in a directory of the test's, the first
// installed where the agent's receiver reads its cert_file and key_file.
struct TwoServerCertificates {
  fstest::TempDir dir{"agent_reload_files"};
  certtest::TestCertificates first{dir / "first"};
  certtest::TestCertificates second{dir / "second"};
  fs::path cert = dir / "served.crt";
  fs::path key = dir / "served.key";

  bool Make() {
    dir.KeepWhen(::testing::Test::HasFailure);
    fs::create_directories(first.Dir());
    fs::create_directories(second.Dir());
    if (!first.Make({.server_subject = "/CN=first-server"}, dir / "openssl.log") ||
        !second.Make({.server_subject = "/CN=second-server"}, dir / "openssl.log")) {
      return false;
    }
    InstallServerPair(first, cert, key);
    return true;
  }
};

// The OTLP receiver, HTTP over TLS with the installed pair on `port`, to
// the sink; `exporter_settings` more lines of the exporter.
std::string TLSReceiverConfig(const TwoServerCertificates& certs, int port, const std::string& sink,
                              const std::string& exporter_settings = "") {
  return OTLPToSinkConfig({.http_port = port,
                           .http_settings = "        tls:\n          cert_file: " + certs.cert.string() +
                                            "\n          key_file: " + certs.key.string() + "\n",
                           .sink = sink,
                           .exporter_settings = exporter_settings,
                           .signals = {"logs"}});
}

struct RenewCase {
  std::string name;
  bool partial_gate = false;
  std::string reload_line;  // what the reload after the renewal logs
};

TEST(ReloadFilesAgentTest, RenewedCertificateIsServedAfterHangup) {
  for (const RenewCase& c : {
           RenewCase{.name = "full reload", .reload_line = "Config updated, restart service"},
           RenewCase{.name = "partial gate: the receiver alone is rebuilt",
           .partial_gate = true,
           .reload_line = "Config updated, performing partial receiver reload"},
       }) {
    SCOPED_TRACE(c.name);
    TwoServerCertificates certs;
    ASSERT_TRUE(certs.Make());
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const fs::path config = certs.dir / "agent.yaml";
    std::ofstream(config) << TLSReceiverConfig(certs, port, sink.Base());
    std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config.string()};
    if (c.partial_gate) args.push_back("--feature-gates=service.partialReload");
    Background agent(args, "", certs.dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return ServedSubject(port).find("first-server") != std::string::npos; }))
        << ServedSubject(port) << "\n"
        << agent.Log();

    // Nothing renewed: the running service stays, serving what it served.
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] {
      return agent.Log().find("Config unchanged, keeping the running service") != std::string::npos;
    })) << agent.Log();
    EXPECT_NE(ServedSubject(port).find("first-server"), std::string::npos) << agent.Log();

    InstallServerPair(certs.second, certs.cert, certs.key);
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return ServedSubject(port).find("second-server") != std::string::npos; }))
        << "served: " << ServedSubject(port) << "\n"
        << agent.Log();
    const std::string l = agent.Log();
    EXPECT_EQ(Occurrences(l, "Config unchanged, keeping the running service"), 1u) << l;
    EXPECT_NE(l.find(c.reload_line), std::string::npos) << l;
    if (c.partial_gate) {
      EXPECT_EQ(l.find("Config updated, restart service"), std::string::npos) << l;
    }

    // Served again and again unchanged: a further SIGHUP keeps the service.
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] {
      return Occurrences(agent.Log(), "Config unchanged, keeping the running service") == 2;
    })) << agent.Log();
    EXPECT_NE(ServedSubject(port).find("second-server"), std::string::npos) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

// With the partial gate on, a renewed file of the exporter (its CA) is not
// read again by rebuilding receivers: the whole service is rebuilt.
TEST(ReloadFilesAgentTest, RenewedExporterFileRebuildsTheWholeServiceWithThePartialGate) {
  TwoServerCertificates certs;
  ASSERT_TRUE(certs.Make());
  const fs::path ca = certs.dir / "exporter-ca.crt";
  fs::copy_file(certs.first.CAFile(), ca);
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const fs::path config = certs.dir / "agent.yaml";
  std::ofstream(config) << TLSReceiverConfig(certs, port, sink.Base(),
                                             "    tls:\n      ca_file: " + ca.string() + "\n");
  Background agent({AGENT_BIN, "--config=file:" + config.string(), "--feature-gates=service.partialReload"}, "",
                   certs.dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  fs::copy_file(certs.second.CAFile(), ca.string() + ".new");
  fs::rename(ca.string() + ".new", ca);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Occurrences(agent.Log(), "Everything is ready.") == 2; })) << agent.Log();
  const std::string l = agent.Log();
  EXPECT_NE(l.find("Config updated, restart service"), std::string::npos) << l;
  EXPECT_EQ(l.find("Config updated, performing partial receiver reload"), std::string::npos) << l;
  EXPECT_EQ(l.find("Config unchanged"), std::string::npos) << l;
  EXPECT_NE(ServedSubject(port).find("first-server"), std::string::npos) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
