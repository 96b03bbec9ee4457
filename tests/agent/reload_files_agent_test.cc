// SIGHUP after a renewed certificate: the configuration text is the same,
// but the files it names hold another certificate and key, which the agent
// must serve once it reloaded; a SIGHUP with nothing renewed still keeps
// the running service. A named file that cannot be read (a FIFO, a device,
// a file without end, a directory, gone) fails the start at once by name
// and, at a SIGHUP, keeps the running service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/command.h"
#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/named_file_cases.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace fs = std::filesystem;

// The subject of the certificate the TLS server on the port serves, as the
// openssl command prints it ("subject=CN = ..."); empty when no handshake
// (within 10 s: a server that accepts but never answers fails the check).
// The two certificates of a test have distinct common names, neither a
// part of the other.
std::string ServedSubject(int port) {
  std::string out;
  proctest::RunCommand("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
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
// the sink; `exporter_settings` more lines of the exporter; `ca` the
// receiver's ca_file, when given.
std::string TLSReceiverConfig(const TwoServerCertificates& certs, int port, const std::string& sink,
                              const std::string& exporter_settings = "", const fs::path& ca = {}) {
  return OTLPToSinkConfig({.http_port = port,
                           .http_settings = "        tls:\n          cert_file: " + certs.cert.string() +
                                            "\n          key_file: " + certs.key.string() + "\n" +
                                            (ca.empty() ? "" : "          ca_file: " + ca.string() + "\n"),
                           .sink = sink,
                           .exporter_settings = exporter_settings,
                           .signals = {"logs"}});
}

// The first line of the log that holds `what` (empty when none).
std::string LineWith(const std::string& log, const std::string& what) {
  const size_t at = log.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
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
    // The reload's line names the files that changed, and where.
    const std::string line = LineWith(l, c.reload_line);
    EXPECT_NE(line.find("changed_files"), std::string::npos) << line;
    EXPECT_NE(line.find(certs.cert.string() + " (receivers::otlp::protocols::http::tls::cert_file)"), std::string::npos)
        << line;
    EXPECT_NE(line.find(certs.key.string() + " (receivers::otlp::protocols::http::tls::key_file)"), std::string::npos)
        << line;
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

// Far above the agent's few tens of megabytes, far below a file read whole.
constexpr long kPeakBoundKiB = 512L << 10;

// Waits (up to 30 s) until done() holds or the agent ended, killing it
// once its resident memory passes the bound (a file read whole would take
// the machine's). False when it was killed for that or the wait ran out.
bool WatchAgent(Background& agent, const std::function<bool()>& done, long& peak_kib) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done() || !agent.Running()) return true;
    peak_kib = std::max(peak_kib, StatusKb(agent.Pid(), "VmHWM"));
    if (peak_kib > kPeakBoundKiB) {
      agent.Signal(SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The TLS receiver's ca_file names each kind of file at start: the agent
// exits 1 at once, its error naming the key, the file and why, with no
// more memory than it always takes.
TEST(ReloadFilesAgentTest, UnreadableNamedFileFailsTheStartByName) {
  TwoServerCertificates certs;
  ASSERT_TRUE(certs.Make());
  const std::vector<NamedFileCase> cases = NamedFileCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const NamedFileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path ca = certs.dir / ("start-ca-" + std::to_string(i));
    fs::remove_all(ca);
    c.make(ca);
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const fs::path config = certs.dir / ("start-" + std::to_string(i) + ".yaml");
    std::ofstream(config) << TLSReceiverConfig(certs, port, "http://127.0.0.1:9", "", ca);
    const auto started = std::chrono::steady_clock::now();
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                     certs.dir / ("start-" + std::to_string(i) + ".log"));
    ASSERT_TRUE(agent.Started());
    long peak_kib = 0;
    const bool watched = WatchAgent(
        agent, [] { return false; }, peak_kib);
    const int status = agent.Wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(watched) << "resident " << peak_kib << " KiB";
    EXPECT_EQ(status, 1) << agent.Log();
    const std::string l = agent.Log();
    EXPECT_NE(LineWith(l, "ca_file \"" + ca.string() + "\" " + c.refusal), "") << l;
    EXPECT_LT(agent.MaxResidentKiB(), kPeakBoundKiB);
    std::printf("start | %s | exit %d | %.2f s | %ld MiB peak\n", c.name.c_str(), status, seconds,
                agent.MaxResidentKiB() / 1024);
  }
}

// The same at a SIGHUP, after the file was replaced under the running
// agent: the reload is refused with the reason logged, the running
// service goes on serving, and SIGTERM still ends the agent at once.
TEST(ReloadFilesAgentTest, UnreadableNamedFileAtHangupKeepsTheRunningService) {
  TwoServerCertificates certs;
  ASSERT_TRUE(certs.Make());
  const std::vector<NamedFileCase> cases = NamedFileCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const NamedFileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path ca = certs.dir / ("hup-ca-" + std::to_string(i));
    fs::remove_all(ca);
    fs::copy_file(certs.first.CAFile(), ca);
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const fs::path config = certs.dir / ("hup-" + std::to_string(i) + ".yaml");
    std::ofstream(config) << TLSReceiverConfig(certs, port, "http://127.0.0.1:9", "", ca);
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                     certs.dir / ("hup-" + std::to_string(i) + ".log"));
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();

    fs::remove(ca);
    c.make(ca);
    agent.Signal(SIGHUP);
    long peak_kib = 0;
    const std::string kept = "Config reload failed, keeping the running configuration";
    const bool watched = WatchAgent(
        agent, [&] { return agent.Log().find(kept) != std::string::npos; }, peak_kib);
    EXPECT_TRUE(watched) << "resident " << peak_kib << " KiB";
    const std::string l = agent.Log();
    const std::string line = LineWith(l, kept);
    EXPECT_NE(line.find("receivers::otlp::protocols::http::tls::ca_file \\\"" + ca.string() + "\\\" " + c.refusal),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("Config updated, restart service"), std::string::npos) << l;
    EXPECT_TRUE(agent.Running()) << l;
    EXPECT_NE(ServedSubject(port).find("first-server"), std::string::npos) << agent.Log();

    const auto stopping = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const auto stop = std::chrono::steady_clock::now() - stopping;
    EXPECT_EQ(status, 0) << agent.Log();
    EXPECT_LT(stop, kExitBound);
    EXPECT_LT(agent.MaxResidentKiB(), kPeakBoundKiB);
    std::printf("SIGHUP | %s | %s | exit %d | stop %.2f s | %ld MiB peak\n", c.name.c_str(),
                line.empty() ? "not kept" : "kept, logged", status, std::chrono::duration<double>(stop).count(),
                agent.MaxResidentKiB() / 1024);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
