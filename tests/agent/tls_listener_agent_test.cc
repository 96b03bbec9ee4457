// A TLS listener of the agent outlives clients that leave mid-handshake: a
// client that sends its hello and closes makes the agent's TLS library write
// its answer to a closed connection, which raises SIGPIPE; the agent must
// take that as the connection's error and go on serving the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

// Python's TLS client over memory buffers: sends its hello, then closes the
// socket without reading the answer; `times` connections one after another.
constexpr std::string_view kLeaveMidHandshake = R"(
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for _ in range(int(sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(outgoing.read())
    s.close()
)";

TEST(TLSListenerAgentTest, ClientsLeavingMidHandshakeDoNotEndTheAgent) {
  const fstest::TempDir dir("agent_tls_listener");
  certtest::TestCertificates certs(dir.Path());
  ASSERT_TRUE(certs.Make({}, dir / "openssl.log"));
  const std::string script = dir / "leave.py";
  std::ofstream(script) << kLeaveMidHandshake;

  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string config = dir / "agent.yaml";
  std::ofstream(config) << "receivers:\n  tcp_log:\n    listen_address: 127.0.0.1:" << port
                        << "\n    tls:\n      cert_file: " << certs.ServerCertFile()
                        << "\n      key_file: " << certs.ServerKeyFile()
                        << "\nexporters:\n  otlp_http:\n    endpoint: " << sink.Base()
                        << "\n    compression: none\n"
                           "service:\n  telemetry:\n    metrics:\n      level: none\n"
                           "  pipelines:\n    logs:\n      receivers: [tcp_log]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  std::string out;
  // The client may see its later connections reset; the agent is what counts.
  (void)proctest::RunCommand("python3 " + script + " " + std::to_string(port) + " 100 2>&1", out);
  ASSERT_TRUE(agent.Running()) << "the agent ended while clients left mid-handshake\n" << agent.Log();

  // A whole client is still served.
  ASSERT_EQ(proctest::RunCommand("printf 'after them\\n' | socat -u - OPENSSL:127.0.0.1:" + std::to_string(port) +
                                     ",cafile=" + certs.CAFile() + ",commonname=localhost 2>&1",
                                 out),
            0)
      << out;
  ASSERT_TRUE(Eventually([&] {
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      if (r.body.find("after them") != std::string::npos) return true;
    }
    return false;
  })) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
