// SIGHUP after a renewed certificate: the configuration text is the same,
// but the files it names hold another certificate and key, which the agent
// must serve once it reloaded; a SIGHUP with nothing renewed still keeps
// the running service. A named file that cannot be read (a FIFO, a device,
// a file without end, a directory, gone) fails the start at once by name
// and, at a SIGHUP, keeps the running service; so does TLS material that
// reads but does not load (a certificate whose key is not written yet, a
// truncated one, a CA file of garbage), named by files or inline. A port
// another process holds is found only by the start: that reload still ends
// the agent. Without a SIGHUP, reload_interval fails the handshakes of a
// renewal caught half way and logs why once; an encrypted
// key fails the start saying so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/command.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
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

// Two server certificates (and two client ones) in a directory of the
// test's, the first server pair installed where the agent's receiver reads
// its cert_file and key_file.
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
    if (!first.Make({.server_subject = "/CN=first-server", .client_subject = "/CN=first-client"},
                    dir / "openssl.log") ||
        !second.Make({.server_subject = "/CN=second-server", .client_subject = "/CN=second-client"},
                     dir / "openssl.log")) {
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

// A TLS peer for the exporter: HTTPS on the port with the certificate and
// key given, requiring a client certificate of one of the CAs; each request
// answered 200 and the common name of its client certificate appended to
// the output file, a line each.
constexpr std::string_view kClientNamingSink = R"(
import http.server, ssl, sys
port, cert, key, out, cas = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        subject = dict(pair[0] for pair in self.connection.getpeercert()["subject"])
        with open(out, "a") as f:
            f.write(subject.get("commonName", "") + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
for ca in cas:
    ctx.load_verify_locations(ca)
ctx.verify_mode = ssl.CERT_REQUIRED
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

// Where the TLS material under test stands: the OTLP receiver's TLS (the
// certificate it serves) or the exporter's (the client certificate it
// presents, the CA of its peer), named by files or written inline.
struct TLSSide {
  std::string name;
  bool exporter = false;
  bool inline_pem = false;
};

// The files a renewal tool writes, and the two pairs it writes there: the
// first at the start, the second to renew. The CA file holds the first CA
// (of the exporter's peer; the receiver's CA pool only has to load). The
// receiver serves the first, then the second server certificate; the
// exporter presents the first client certificate, then another one of the
// same CA (the first server pair: its peer verifies by that CA).
struct RenewedPair {
  TwoServerCertificates certs;
  fs::path ca = certs.dir / "served-ca.crt";
  bool client = false;  // the exporter's pairs

  bool Make() {
    if (!certs.Make()) return false;
    fs::copy_file(certs.first.CAFile(), ca);
    if (client) Install(certs.first.ClientCertFile(), certs.first.ClientKeyFile());
    return true;
  }
  // The common name of the certificate presented first, and after renewal.
  std::string FirstName() const { return client ? "first-client" : "first-server"; }
  std::string RenewedName() const { return client ? "first-server" : "second-server"; }
  // A certificate of another key than the one served.
  std::string OtherKeysCert() const { return client ? certs.second.ClientCertFile() : certs.second.ServerCertFile(); }
  // The pair over the served files, each by a rename.
  void Install(const fs::path& cert, const fs::path& key) const {
    for (const auto& [src, dst] : {std::pair{cert, certs.cert}, std::pair{key, certs.key}}) {
      fs::copy_file(src, dst.string() + ".new", fs::copy_options::overwrite_existing);
      fs::rename(dst.string() + ".new", dst);
    }
  }
  // The renewed pair and the first CA: all complete again.
  void Renew() const {
    const certtest::TestCertificates& from = client ? certs.first : certs.second;
    Install(from.ServerCertFile(), from.ServerKeyFile());
    fs::copy_file(certs.first.CAFile(), ca.string() + ".new", fs::copy_options::overwrite_existing);
    fs::rename(ca.string() + ".new", ca);
  }
};

// The TLS keys of a section, each line after `indent`: the served files by
// name, or what they hold inline (a file not there: its key left out).
std::string TLSKeys(const RenewedPair& p, bool inline_pem, const std::string& indent) {
  std::string out;
  for (const auto& [key, path] : {std::pair{std::string("cert"), p.certs.cert},
                                  std::pair{std::string("key"), p.certs.key}, std::pair{std::string("ca"), p.ca}}) {
    if (!inline_pem) {
      out += indent + key + "_file: " + path.string() + "\n";
      continue;
    }
    if (!fs::exists(path)) continue;
    const std::string text = ReadFile(path);
    if (text.empty()) {
      out += indent + key + "_pem: \"\"\n";
      continue;
    }
    out += indent + key + "_pem: |\n";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out += indent + "  " + text.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  return out;
}

// The OTLP receiver (plain HTTP, or over TLS for the receiver's side) on
// `port`, its logs exported to `sink` (over TLS for the exporter's side).
std::string RenewalConfig(const TLSSide& side, const RenewedPair& p, int port, const std::string& sink) {
  if (side.exporter) {
    return OTLPToSinkConfig({.http_port = port,
                             .sink = sink,
                             .exporter_settings = "    tls:\n" + TLSKeys(p, side.inline_pem, "      "),
                             .signals = {"logs"}});
  }
  return OTLPToSinkConfig({.http_port = port,
                           .http_settings = "        tls:\n" + TLSKeys(p, side.inline_pem, "          "),
                           .sink = sink,
                           .signals = {"logs"}});
}

// One log record posted to the receiver's plain HTTP port; whether it was
// taken (200).
bool PostLog(int port) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("renewal");
  const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
      {.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs",
       .body = req.SerializeAsString(),
       .has_body = true,
       .headers = {"Content-Type: application/x-protobuf"},
       .timeout_s = 5});
  return r.code == 0 && r.status == 200;
}

// A renewal caught half way: what stands in the files at the SIGHUP, the
// file the refusal names and a part of its reason (as the files say it,
// and as inline text says it).
struct HalfRenewal {
  std::string name;
  std::function<void(const RenewedPair&)> apply;
  std::function<fs::path(const RenewedPair&)> named;
  std::string reason;
  std::string inline_reason;
};

std::vector<HalfRenewal> HalfRenewals() {
  auto cert = [](const RenewedPair& p) { return p.certs.cert; };
  auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path.string() + ".new") << text;
    fs::rename(path.string() + ".new", path);
  };
  return {
      {.name = "certificate of another key",
       .apply =
           [](const RenewedPair& p) {
             fs::copy_file(p.OtherKeysCert(), p.certs.cert.string() + ".new", fs::copy_options::overwrite_existing);
             fs::rename(p.certs.cert.string() + ".new", p.certs.cert);
           },
       .named = cert,
       .reason = "private key does not match public key",
       .inline_reason = "private key does not match public key"},
      {.name = "empty certificate",
       .apply = [write](const RenewedPair& p) { write(p.certs.cert, ""); },
       .named = cert,
       .reason = "no certificate found in the certificate PEM text",
       .inline_reason = "must include both certificate and key"},
      {.name = "truncated certificate",
       .apply =
           [write](const RenewedPair& p) {
             const std::string text = ReadFile(p.certs.cert);
             write(p.certs.cert, text.substr(0, text.size() / 2));
           },
       .named = cert,
       .reason = "no certificate found in the certificate PEM text",
       .inline_reason = "no certificate found in the certificate PEM text"},
      {.name = "garbage CA",
       .apply = [write](const RenewedPair& p) { write(p.ca, "not a certificate\n"); },
       .named = [](const RenewedPair& p) { return p.ca; },
       .reason = "failed to parse cert",
       .inline_reason = "failed to parse cert"},
      {.name = "key missing",
       .apply = [](const RenewedPair& p) { fs::remove(p.certs.key); },
       .named = [](const RenewedPair& p) { return p.certs.key; },
       .reason = "cannot be opened: No such file or directory",
       .inline_reason = "must include both certificate and key"},
  };
}

// A SIGHUP in the middle of a renewal: the reload is refused, naming the
// key, the file and why; the running service goes on with the running
// certificate (the receiver still completes handshakes with it, the
// exporter still delivers with it); the SIGHUP after the renewal is
// complete serves the new pair; SIGTERM ends the agent cleanly. With and
// without the partial gate, for the receiver's and the exporter's TLS, by
// files and inline.
TEST(ReloadFilesAgentTest, HalfRenewedTLSAtHangupKeepsTheRunningService) {
  const std::string kept = "Config reload failed, keeping the running configuration";
  for (const TLSSide& side : {TLSSide{.name = "receiver"}, TLSSide{.name = "receiver, inline", .inline_pem = true},
                              TLSSide{.name = "exporter", .exporter = true},
                              TLSSide{.name = "exporter, inline", .exporter = true, .inline_pem = true}}) {
    for (const HalfRenewal& c : HalfRenewals()) {
      for (const bool partial_gate : {false, true}) {
        SCOPED_TRACE(side.name + " | " + c.name + (partial_gate ? " | partial gate" : ""));
        RenewedPair p;
        p.client = side.exporter;
        ASSERT_TRUE(p.Make());
        const int port = FreePort();
        ASSERT_NE(port, 0);

        // The peer: the plain sink, or the TLS sink naming client certificates.
        e2e::OTLPSink plain;
        std::optional<Background> tls_sink;
        const fs::path named = p.certs.dir / "client-names";
        const int sink_port = side.exporter ? FreePort() : 0;
        std::string sink = plain.Base();
        if (side.exporter) {
          ASSERT_NE(sink_port, 0);
          const fs::path script = p.certs.dir / "sink.py";
          std::ofstream(script) << kClientNamingSink;
          tls_sink.emplace(std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(sink_port),
                                                    p.certs.first.ServerCertFile(), p.certs.first.ServerKeyFile(),
                                                    named.string(), p.certs.first.CAFile()},
                           "", p.certs.dir / "sink.log");
          ASSERT_TRUE(Eventually([&] { return SendTCP(sink_port, ""); })) << ReadFile(p.certs.dir / "sink.log");
          sink = "https://127.0.0.1:" + std::to_string(sink_port);
        }
        // What the peer sees of the agent's certificate: the subject the
        // receiver serves, or the requests the exporter delivered with it.
        auto exported_with = [&](const std::string& cn) { return Occurrences(ReadFile(named), cn + "\n"); };
        auto delivers_with = [&](const std::string& cn) {
          const size_t before = exported_with(cn);
          return Eventually([&] {
            (void)PostLog(port);  // refused while the service restarts: posted again
            return exported_with(cn) > before;
          });
        };
        auto serves = [&](const std::string& subject) {
          return Eventually([&] { return ServedSubject(port).find(subject) != std::string::npos; });
        };

        const fs::path config = p.certs.dir / "agent.yaml";
        std::ofstream(config) << RenewalConfig(side, p, port, sink);
        std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config.string()};
        if (partial_gate) args.push_back("--feature-gates=service.partialReload");
        Background agent(args, "", p.certs.dir / "agent.log");
        ASSERT_TRUE(agent.Started());
        ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
            << agent.Log();
        auto presents = [&](const std::string& name) { return side.exporter ? delivers_with(name) : serves(name); };
        ASSERT_TRUE(presents(p.FirstName())) << agent.Log();

        c.apply(p);
        if (side.inline_pem) std::ofstream(config) << RenewalConfig(side, p, port, sink);
        agent.Signal(SIGHUP);
        Eventually([&] { return agent.Log().find(kept) != std::string::npos || !agent.Running(); });
        const bool running = agent.Running();
        std::string l = agent.Log();
        const std::string line = LineWith(l, kept);
        std::printf("reload | %s | %s | %s | %s\n", side.name.c_str(), c.name.c_str(),
                    partial_gate ? "partial gate" : "full", running && !line.empty() ? "kept" : "exited");
        if (!running || line.empty()) {
          ADD_FAILURE() << (running ? "not refused" : "the agent ended: " + std::to_string(agent.Wait())) << "\n" << l;
          continue;
        }
        EXPECT_EQ(l.find("Config updated, restart service"), std::string::npos) << l;
        EXPECT_NE(line.find(side.exporter ? "exporters::otlp_http" : "receivers::otlp::protocols::http"),
                  std::string::npos)
            << line;
        if (side.inline_pem) {
          EXPECT_NE(line.find(c.inline_reason), std::string::npos) << line;
        } else {
          EXPECT_NE(line.find(c.reason), std::string::npos) << line;
          EXPECT_NE(line.find(c.named(p).string()), std::string::npos) << line;
        }
        EXPECT_TRUE(presents(p.FirstName())) << agent.Log();

        p.Renew();
        if (side.inline_pem) std::ofstream(config) << RenewalConfig(side, p, port, sink);
        agent.Signal(SIGHUP);
        EXPECT_TRUE(presents(p.RenewedName())) << agent.Log();
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(), 0) << agent.Log();
      }
    }
  }
}

// Only the components a start builds are loaded: a receiver configured
// but in no pipeline, whose certificate does not load, keeps no reload
// from going on.
TEST(ReloadFilesAgentTest, UnusedComponentsTLSDoesNotHoldTheReload) {
  RenewedPair p;
  ASSERT_TRUE(p.Make());
  const std::string text = ReadFile(p.certs.cert);
  std::ofstream(p.certs.cert) << text.substr(0, text.size() / 2);
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int port = FreePort(), spare = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_NE(spare, 0);
  auto config = [&](const std::string& exporter_settings) {
    std::string c = OTLPToSinkConfig(
        {.http_port = port, .sink = sink.Base(), .exporter_settings = exporter_settings, .signals = {"logs"}});
    return "receivers:\n  otlp/spare:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
           std::to_string(spare) + "\n        tls:\n" + TLSKeys(p, false, "          ") + c.substr(c.find('\n') + 1);
  };
  const fs::path file = p.certs.dir / "agent.yaml";
  std::ofstream(file) << config("");
  Background agent({AGENT_BIN, "--config=file:" + file.string()}, "", p.certs.dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();
  std::ofstream(file) << config("    timeout: 7s\n");
  agent.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Occurrences(agent.Log(), "Everything is ready.") == 2; })) << agent.Log();
  const std::string l = agent.Log();
  EXPECT_NE(l.find("Config updated, restart service"), std::string::npos) << l;
  EXPECT_EQ(l.find("Config reload failed"), std::string::npos) << l;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// The agent's own exporters at a SIGHUP (its metrics and its logs, sent
// over HTTPS to a port nobody listens on): a CA file of garbage keeps the
// running service, the line naming the telemetry key and the file; a
// changed configuration whose retiring service cannot make its last export
// still gets its new service. Either way the pipeline goes on delivering
// and SIGTERM ends the agent cleanly.
TEST(ReloadFilesAgentTest, TheAgentsOwnExportersNeitherBreakNorEndAReload) {
  struct Case {
    std::string name;
    std::string key;  // where the exporter stands
    bool garbage_ca;  // the CA replaced by garbage; else the configuration changed
  };
  const std::string readers = "service::telemetry::metrics::readers::0::periodic::exporter::otlp";
  const std::string processors = "service::telemetry::logs::processors::0::batch::exporter::otlp";
  for (const Case& c :
       {Case{"metrics exporter, CA of garbage", readers, true}, Case{"logs exporter, CA of garbage", processors, true},
        Case{"metrics exporter refused, configuration changed", readers, false},
        Case{"logs exporter refused, configuration changed", processors, false}}) {
    SCOPED_TRACE(c.name);
    TwoServerCertificates certs;
    ASSERT_TRUE(certs.Make());
    const fs::path ca = certs.dir / "telemetry-ca.crt";
    fs::copy_file(certs.first.CAFile(), ca);
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const int port = FreePort();
    const int nobody = FreePort();
    ASSERT_NE(port, 0);
    ASSERT_NE(nobody, 0);
    const std::string exporter =
        "otlp:\n"
        "                protocol: http/protobuf\n"
        "                endpoint: https://127.0.0.1:" +
        std::to_string(nobody) +
        "\n"
        "                certificate: " +
        ca.string() + "\n";
    auto config = [&](int interval_ms) {
      std::string telemetry = "  telemetry:\n";
      if (c.key == readers) {
        telemetry += "    metrics:\n      readers:\n        - periodic:\n            interval: " +
                     std::to_string(interval_ms) + "\n            exporter:\n              " + exporter;
      } else {
        telemetry += "    logs:\n      processors:\n        - batch:\n            schedule_delay: " +
                     std::to_string(interval_ms) + "\n            exporter:\n              " + exporter;
      }
      return "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(port) +
             "\nexporters:\n  otlp_http:\n    endpoint: " + sink.Base() + "\nservice:\n" + telemetry +
             "  pipelines:\n    logs:\n      receivers: [otlp]\n"
             "      exporters: [otlp_http]\n";
    };
    const fs::path path = certs.dir / "agent.yaml";
    std::ofstream(path) << config(60000);
    Background agent({AGENT_BIN, "--config=file:" + path.string()}, "", certs.dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    if (c.garbage_ca) {
      std::ofstream(ca.string() + ".new") << "not a certificate\n";
      fs::rename(ca.string() + ".new", ca);
    } else {
      std::ofstream(path) << config(50000);
    }
    agent.Signal(SIGHUP);
    const std::string outcome = c.garbage_ca ? "Config reload failed, keeping the running configuration"
                                             : "Shutting the retiring service down failed in part";
    EXPECT_TRUE(Eventually([&] { return agent.Log().find(outcome) != std::string::npos || !agent.Running(); }));
    if (!c.garbage_ca) {
      EXPECT_TRUE(
          Eventually([&] { return Occurrences(agent.Log(), "Everything is ready.") >= 2 || !agent.Running(); }));
    }
    const std::string l = agent.Log();
    const std::string line = LineWith(l, outcome);
    if (c.garbage_ca) {
      EXPECT_NE(line.find(c.key + ": certificate \\\"" + ca.string() + "\\\""), std::string::npos) << l;
      EXPECT_NE(line.find("failed to parse cert"), std::string::npos) << l;
      EXPECT_EQ(l.find("Config updated, restart service"), std::string::npos) << l;
    }
    ASSERT_TRUE(agent.Running()) << l;
    EXPECT_TRUE(Eventually([&] { return PostLog(port); })) << agent.Log();
    EXPECT_TRUE(Eventually([&] { return !sink.Accepted().empty(); })) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

// What only the start can find still ends the agent at a SIGHUP: the
// receiver moved to a port another process listens on.
TEST(ReloadFilesAgentTest, PortTakenAtHangupEndsTheAgent) {
  const fstest::TempDir dir("agent_reload_port");
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int port = FreePort();
  ASSERT_NE(port, 0);
  Result<httpserver::Listener> holder = httpserver::Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  const fs::path config = dir / "agent.yaml";
  std::ofstream(config) << OTLPToSinkConfig({.http_port = port, .sink = sink.Base(), .signals = {"logs"}});
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();
  std::ofstream(config) << OTLPToSinkConfig({.http_port = holder->Port(), .sink = sink.Base(), .signals = {"logs"}});
  agent.Signal(SIGHUP);
  EXPECT_EQ(agent.Wait(), 1) << agent.Log();
  const std::string l = agent.Log();
  EXPECT_NE(l.find("Config updated, restart service"), std::string::npos) << l;
  EXPECT_EQ(l.find("Config reload failed, keeping the running configuration"), std::string::npos) << l;
}

// The receiver's key file holds an encrypted key (PKCS #8 or the
// traditional form): the start fails at once, saying that the key of that
// file is encrypted and that such keys are not supported, instead of that
// the file holds no key.
TEST(ReloadFilesAgentTest, AnEncryptedKeyFailsTheStartSayingSo) {
  TwoServerCertificates certs;
  ASSERT_TRUE(certs.Make());
  struct Form {
    std::string name;
    std::string command;  // writes the served key, encrypted, to the file named last
  };
  for (const Form& f : {Form{"PKCS #8", "openssl pkcs8 -topk8 -passout pass:secret -in "},
                        Form{"traditional", "openssl ec -aes256 -passout pass:secret -in "}}) {
    SCOPED_TRACE(f.name);
    const fs::path encrypted = certs.dir / "encrypted.key";
    std::string out;
    ASSERT_EQ(proctest::RunCommand(f.command + certs.key.string() + " -out " + encrypted.string() + " 2>&1", out), 0)
        << out;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const fs::path config = certs.dir / "encrypted.yaml";
    std::ofstream(config) << OTLPToSinkConfig(
        {.http_port = port,
         .http_settings = "        tls:\n          cert_file: " + certs.cert.string() +
                          "\n          key_file: " + encrypted.string() + "\n",
         .sink = "http://127.0.0.1:9",
         .signals = {"logs"}});
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "", certs.dir / "encrypted.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_EQ(agent.Wait(), 1) << agent.Log();
    const std::string l = agent.Log();
    EXPECT_NE(LineWith(l, "the private key of key_file \"" + encrypted.string() +
                              "\" is encrypted: encrypted private keys are not supported"),
              "")
        << l;
    EXPECT_EQ(l.find("no private key found"), std::string::npos) << l;
  }
}

// reload_interval while a renewal is caught half way (the certificate
// rewritten, its key not yet; or the certificate cut short; or the key
// gone): the handshakes fail, and the failure is logged once, naming the
// files and why, as a SIGHUP logs it; once the renewal is complete the new
// pair is served, without a SIGHUP.
TEST(ReloadFilesAgentTest, HalfRenewedTLSAtTheReloadIntervalIsLoggedOnceNamingTheFiles) {
  const std::string kept = "Certificate reload failed; handshakes that need the certificate fail until the files load";
  for (const HalfRenewal& c : HalfRenewals()) {
    if (c.name == "garbage CA") continue;  // the CA pool is read once, at the start
    SCOPED_TRACE(c.name);
    RenewedPair p;
    ASSERT_TRUE(p.Make());
    const int port = FreePort();
    ASSERT_NE(port, 0);
    e2e::OTLPSink sink({.retain = false});
    ASSERT_FALSE(sink.Base().empty());
    const fs::path config = p.certs.dir / "agent.yaml";
    std::ofstream(config) << OTLPToSinkConfig(
        {.http_port = port,
         .http_settings = "        tls:\n          cert_file: " + p.certs.cert.string() +
                          "\n          key_file: " + p.certs.key.string() + "\n          reload_interval: 200ms\n",
         .sink = sink.Base(),
         .signals = {"logs"}});
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "", p.certs.dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    ASSERT_NE(ServedSubject(port).find(p.FirstName()), std::string::npos) << agent.Log();

    c.apply(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the reload is due
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ServedSubject(port), "") << "handshake " << i << "\n" << agent.Log();
    }
    const std::string l = agent.Log();
    EXPECT_EQ(Occurrences(l, kept), 1u) << l;
    const std::string line = LineWith(l, kept);
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find(c.named(p).string()), std::string::npos) << line;

    p.Renew();
    EXPECT_TRUE(Eventually([&] { return ServedSubject(port).find(p.RenewedName()) != std::string::npos; }))
        << agent.Log();
    EXPECT_EQ(Occurrences(agent.Log(), kept), 1u) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
