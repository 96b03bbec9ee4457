// A server that never answers never holds the agent: each receiver that
// talks to a server is pointed at a loopback peer that accepts connections
// and then says nothing (before or after a protocol's handshake, or in the
// middle of a TLS handshake); once the receiver's first collection is
// waiting on it, SIGTERM must end the agent with status 0 well before any of
// the receiver's own deadlines (a minute here). The time from the signal to
// the exit is printed for each receiver; the aim is 2 s, the bound asserted
// 5 s, for a loaded machine. Also the OTLP receiver's TLS listeners with a
// client that connects and sends nothing. And a DNS server that never
// answers, for receivers pointed at a host name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/silent_dns.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mongofake.h"

namespace quarnel::agenttest {
namespace {

using Clock = std::chrono::steady_clock;

// What the receiver is pointed at.
enum class Peer {
  Silent,                 // accepts, never writes (also a TLS handshake that never gets an answer)
  MongoAfterHandshake,    // a MongoDB double that answers the handshake and then nothing
  MongoTLSHandshakeStall  // a MongoDB double speaking TLS that never answers the client's hello
};

// Where the peer listens, and what a row may need besides.
struct Target {
  int port = 0;
  std::string host_port;  // 127.0.0.1:port
  std::string ca_file;    // the TLS double's CA
};

struct Row {
  std::string name;
  Peer peer = Peer::Silent;
  std::string pipeline;  // metrics or logs
  // The receiver's section under `receivers:`, indented by two.
  std::function<std::string(const Target&)> section;
  // Its type and name as the pipeline lists it.
  std::string id;
  // A kubeconfig naming https://<target> is handed over in KUBECONFIG.
  bool kubeconfig = false;
  // The receiver's start itself waits on the server: the signal comes
  // while the agent is still starting.
  bool start_waits = false;
  // Once the agent is ready: what makes the receiver wait (a client of a
  // listening receiver), none when its collection does.
  std::function<void(const Target&)> poke{};
  // A processor in the pipeline: its section under `processors:` (indented
  // by two) and its ID; none when empty.
  std::string processor_section{};
  std::string processor_id{};
  // The lines under the service's `telemetry: metrics:` (indented by six);
  // the agent's own metrics are off when empty.
  std::string telemetry_metrics{};
};

// A minute of collection interval and client timeouts: nothing ends on its
// own while the test runs.
const std::string kSlow = "    collection_interval: 60s\n    initial_delay: 0s\n";

// An HTTP scraper at `path` on the peer, plain or over TLS (its certificate
// not checked: the peer never gets as far as sending one).
Row HttpRow(const std::string& component, const std::string& path, bool tls, std::string extra = "") {
  return {.name = component + (tls ? "_tls" : ""),
          .pipeline = "metrics",
          .section =
              [=](const Target& t) {
                return "  " + component + ":\n    endpoint: " + (tls ? "https://" : "http://") + t.host_port + path +
                       "\n" + (tls ? "    tls: {insecure_skip_verify: true}\n" : "") + extra + kSlow;
              },
          .id = component};
}

// sql_query with one metrics query, through the given driver.
Row SqlQueryRow(const std::string& driver) {
  return {.name = "sql_query_" + driver,
          .pipeline = "metrics",
          .section =
              [=](const Target& t) {
                return "  sql_query:\n    driver: " + driver +
                       "\n    host: 127.0.0.1\n    port: " + std::to_string(t.port) +
                       "\n    database: d\n    username: u\n    password: p\n" + kSlow +
                       "    queries:\n      - sql: \"SELECT 1 AS v\"\n        metrics:\n"
                       "          - {metric_name: v, value_column: v}\n";
              },
          .id = "sql_query"};
}

// mongodb against one host: directly or looking for the replica set, over
// TLS with the peer's CA or without TLS.
Row MongoRow(const std::string& name, Peer peer, bool direct, bool ca_file) {
  return {.name = name,
          .peer = peer,
          .pipeline = "metrics",
          .section =
              [=](const Target& t) {
                return "  mongodb:\n    hosts: [{endpoint: '" + t.host_port + "'}]\n" +
                       (direct ? "    direct_connection: true\n" : "") +
                       (ca_file ? "    tls: {ca_file: " + t.ca_file + "}\n" : "    tls: {insecure: true}\n") + kSlow;
              },
          .id = "mongodb",
          // Without direct_connection the start looks for the replica set's
          // other members, which waits on the server.
          .start_waits = !direct};
}

// azure_event_hub's connection string, with `extra` appended to it.
Row EventHubRow(const std::string& name, const std::string& extra) {
  return {.name = name,
          .pipeline = "logs",
          .section =
              [=](const Target& t) {
                return "  azure_event_hub:\n    connection: 'Endpoint=sb://" + t.host_port +
                       ";SharedAccessKeyName=k;SharedAccessKey=a2V5;EntityPath=hub" + extra + "'\n";
              },
          .id = "azure_event_hub",
          .start_waits = true};
}

std::vector<Row> Rows() {
  return {
      HttpRow("apache", "/server-status?auto", false),
      HttpRow("apache", "/server-status?auto", true),
      HttpRow("nginx", "/status", false),
      HttpRow("elasticsearch", "", false),
      HttpRow("elasticsearch", "", true),
      HttpRow("rabbitmq", "", false, "    username: u\n    password: p\n"),
      {.name = "redis",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  redis:\n    endpoint: " + t.host_port + "\n    tls: {insecure: true}\n" + kSlow;
           },
       .id = "redis"},
      {.name = "redis_tls",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  redis:\n    endpoint: " + t.host_port +
                    "\n    tls: {insecure: false, insecure_skip_verify: true}\n" + kSlow;
           },
       .id = "redis"},
      {.name = "postgresql",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  postgresql:\n    endpoint: " + t.host_port +
                    "\n    username: u\n    password: p\n    tls: {insecure: true}\n" + kSlow;
           },
       .id = "postgresql"},
      {.name = "mysql",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  mysql:\n    endpoint: " + t.host_port + "\n    username: u\n    password: p\n" + kSlow;
           },
       .id = "mysql",
       .start_waits = true},
      {.name = "sql_server",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  sql_server:\n    server: 127.0.0.1\n    port: " + std::to_string(t.port) +
                    "\n    username: u\n    password: p\n" + kSlow;
           },
       .id = "sql_server"},
      SqlQueryRow("postgres"),
      SqlQueryRow("mysql"),
      SqlQueryRow("sqlserver"),
      MongoRow("mongodb", Peer::Silent, true, false),
      MongoRow("mongodb_after_handshake", Peer::MongoAfterHandshake, true, false),
      MongoRow("mongodb_tls", Peer::MongoTLSHandshakeStall, true, true),
      MongoRow("mongodb_discovery", Peer::Silent, false, false),
      {.name = "kafka_metrics",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  kafka_metrics:\n    brokers: ['" + t.host_port +
                    "']\n    scrapers: [brokers, topics, consumers]\n" + kSlow;
           },
       .id = "kafka_metrics"},
      {.name = "kubelet_stats",
       .pipeline = "metrics",
       .section =
           [](const Target& t) {
             return "  kubelet_stats:\n    auth_type: none\n    endpoint: http://" + t.host_port + "\n" + kSlow;
           },
       .id = "kubelet_stats"},
      {.name = "k8s_cluster",
       .pipeline = "metrics",
       .section =
           [](const Target&) { return "  k8s_cluster:\n    auth_type: kubeConfig\n    collection_interval: 60s\n"; },
       .id = "k8s_cluster",
       .kubeconfig = true,
       .start_waits = true},
      {.name = "k8s_objects",
       .pipeline = "logs",
       .section =
           [](const Target&) {
             return "  k8s_objects:\n    auth_type: kubeConfig\n    objects:\n      - {name: pods, mode: pull, "
                    "interval: "
                    "60s}\n";
           },
       .id = "k8s_objects",
       .kubeconfig = true,
       .start_waits = true},
      {.name = "docker_stats",
       .pipeline = "metrics",
       .section = [](const Target& t) { return "  docker_stats:\n    endpoint: tcp://" + t.host_port + "\n" + kSlow; },
       .id = "docker_stats",
       .start_waits = true},
      {.name = "prometheus",
       .pipeline = "metrics",
       .section =
           // A short interval: the first scrape starts at an offset within it.
       [](const Target& t) {
         return "  prometheus:\n    config:\n      scrape_configs:\n        - job_name: silent\n"
                "          scrape_interval: 5s\n          scrape_timeout: 5s\n"
                "          static_configs:\n            - targets: ['" +
                t.host_port + "']\n";
       },
       .id = "prometheus"},
      EventHubRow("azure_event_hub", ""),
      EventHubRow("azure_event_hub_emulator", ";UseDevelopmentEmulator=true"),
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The peer of a row, and how many connections it accepted.
class PeerServer {
 public:
  explicit PeerServer(Peer kind) : kind_(kind) {
    switch (kind) {
      case Peer::Silent:
        silent_ = std::make_unique<nettest::RudeListener>(nettest::RudeListener::Options{.keep_open = true});
        target_.port = silent_->Port();
        break;
      case Peer::MongoAfterHandshake:
        mongo_ = std::make_unique<testservers::MongoFake>();
        mongo_->SetStandalone70();
        for (const char* name : {"serverStatus", "listDatabases", "dbStats", "buildInfo", "getParameter",
                                 "replSetGetStatus", "aggregate", "top", "getCmdLineOpts", "ping"}) {
          mongo_->SetBehaviour(name, testservers::MongoFake::Behaviour::Silent);
        }
        target_.port = mongo_->Port();
        break;
      case Peer::MongoTLSHandshakeStall:
        mongo_ = std::make_unique<testservers::MongoFake>(testservers::MongoFake::TLSOptions{.stall = true});
        target_.port = mongo_->Port();
        target_.ca_file = mongo_->CAFile();
        break;
    }
    target_.host_port = "127.0.0.1:" + std::to_string(target_.port);
  }
  const Target& Where() const { return target_; }
  int Accepted() const { return silent_ ? silent_->Accepted() : mongo_->Connections(); }
  // A command past the handshake came in (the double after the handshake),
  // or anything connected (the others).
  bool Waited() const {
    if (kind_ != Peer::MongoAfterHandshake) return Accepted() > 0;
    for (const std::string& n : mongo_->CommandNames()) {
      if (n != "isMaster" && n != "ismaster" && n != "hello") return true;
    }
    return false;
  }

 private:
  Peer kind_;
  std::unique_ptr<nettest::RudeListener> silent_;
  std::unique_ptr<testservers::MongoFake> mongo_;
  Target target_;
};

// SIGTERM to the running agent; the seconds until it ended, and its status.
struct Stop {
  double seconds = 0;
  int status = -1;
};
Stop StopAgent(Background& agent) {
  const Clock::time_point sent = Clock::now();
  agent.Signal(SIGTERM);
  Stop s;
  s.status = agent.Wait();
  s.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  return s;
}

// The agent's configuration for a row pointed at `target` (and the
// kubeconfig of a row that reads one, named in `env`).
struct AgentFiles {
  std::string config;
  std::string env = "QUARNEL_UNUSED=";
};
AgentFiles WriteAgentFiles(const Row& row, const Target& target, const std::filesystem::path& dir,
                           const e2e::OTLPSink& sink) {
  AgentFiles files;
  if (row.kubeconfig) {
    const std::string kubeconfig = (dir / "kubeconfig").string();
    std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\ncurrent-context: silent\n"
                                 "clusters:\n- name: silent\n  cluster:\n    server: https://"
                              << target.host_port
                              << "\n    insecure-skip-tls-verify: true\n"
                                 "users:\n- name: u\n  user:\n    token: t\n"
                                 "contexts:\n- name: silent\n  context:\n    cluster: silent\n    user: u\n";
    files.env = "KUBECONFIG=" + kubeconfig;
  }
  files.config = (dir / "config.yaml").string();
  const bool processor = !row.processor_id.empty();
  std::ofstream(files.config) << "receivers:\n"
                              << row.section(target) << (processor ? "processors:\n" + row.processor_section : "")
                              << "exporters:\n  otlp_http:\n    endpoint: " << sink.Base()
                              << "\nservice:\n  telemetry:\n    metrics:\n"
                              << (row.telemetry_metrics.empty() ? "      level: none\n" : row.telemetry_metrics)
                              << "  pipelines:\n    " << row.pipeline << ":\n      receivers: [" << row.id << "]\n"
                              << (processor ? "      processors: [" + row.processor_id + "]\n" : "")
                              << "      exporters: [otlp_http]\n";
  return files;
}

class SilentServerAgentTest : public ::testing::TestWithParam<Row> {};

TEST_P(SilentServerAgentTest, SigtermEndsTheAgentPromptly) {
  const Row& row = GetParam();
  quarnel::fstest::TempDir tmp("agent_silent_" + row.name);
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  PeerServer peer(row.peer);
  ASSERT_NE(peer.Where().port, 0);
  e2e::OTLPSink sink({.retain = false});
  ASSERT_FALSE(sink.Base().empty());

  const AgentFiles files = WriteAgentFiles(row, peer.Where(), dir, sink);
  Background agent({AGENT_BIN, "--config=file:" + files.config}, files.env, dir / "agent.log");
  ASSERT_TRUE(agent.Started());

  // Running (or, for a start that waits on the server, starting) and waiting
  // on the peer.
  const auto waiting = [&] {
    return peer.Waited() && (row.start_waits || agent.Log().find("Everything is ready.") != std::string::npos);
  };
  ASSERT_TRUE(Eventually([&] { return waiting() || !agent.Running(); })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  ASSERT_TRUE(waiting()) << agent.Log();
  // Let the request reach the peer and the receiver settle into its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(agent.Running()) << agent.Log();

  const Stop stop = StopAgent(agent);
  std::printf("[ figure   ] %s: %.2f s from SIGTERM to exit\n", row.name.c_str(), stop.seconds);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(stop.seconds * 1000));
  EXPECT_EQ(stop.status, 0) << agent.Log();
  EXPECT_LT(stop.seconds, std::chrono::duration<double>(kExitBound).count()) << agent.Log();
}

INSTANTIATE_TEST_SUITE_P(Receivers, SilentServerAgentTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The agent's own telemetry sent over each protocol to a peer that accepts
// and never answers: its metrics, its logs, its spans (of a request to its
// receiver) each alone, all three, and all three with the pipeline's
// exporter holding a request at the same peer. Once every export is waiting
// on the peer, SIGTERM ends the agent, and SIGHUP with a changed
// configuration has the next service ready, within the one deadline the
// stop gives the telemetry (its first second), not the exporters' own
// timeouts (10 s for metrics, 30 s for logs and spans) nor a second for each
// signal. The bound leaves room for a loaded machine.
TEST(SilentTelemetryAgentTest, TheAgentsOwnExportsToASilentPeerDoNotHoldTheExit) {
  constexpr double kTelemetryStopBound = 1.8;  // seconds; the aim is 1.1
  struct TelemetryRow {
    std::string name;
    std::vector<std::string> signals;  // of the agent's own telemetry
    bool pipeline_waits;               // the pipeline's exporter also sends to the peer
  };
  const std::vector<TelemetryRow> rows = {
      {"metrics", {"metrics"}, false},
      {"logs", {"logs"}, false},
      {"traces", {"traces"}, false},
      {"all", {"metrics", "logs", "traces"}, false},
      {"all, and the pipeline", {"metrics", "logs", "traces"}, true},
  };
  for (const std::string protocol : {"http/protobuf", "grpc"}) {
    for (const TelemetryRow& row : rows) {
      for (const int sig : {SIGTERM, SIGHUP}) {
        const std::string label = protocol + ", " + row.name + ", " + (sig == SIGTERM ? "SIGTERM" : "SIGHUP");
        SCOPED_TRACE(label);
        quarnel::fstest::TempDir tmp("agent_silent_telemetry");
        tmp.KeepWhen(::testing::Test::HasFailure);
        const std::filesystem::path dir = tmp.Path();
        nettest::RudeListener peer({.keep_open = true});
        ASSERT_NE(peer.Port(), 0);
        e2e::OTLPSink sink({.retain = false});
        ASSERT_FALSE(sink.Base().empty());
        const int port = FreePort();
        ASSERT_NE(port, 0);
        const std::string silent = "http://127.0.0.1:" + std::to_string(peer.Port());
        auto exporter = [&](const std::string& path) {
          return "            exporter:\n              otlp:\n                protocol: " + protocol +
                 "\n                endpoint: " + silent + (protocol == "grpc" ? "" : path) + "\n";
        };
        const bool spans = std::find(row.signals.begin(), row.signals.end(), "traces") != row.signals.end();
        // The configuration of one generation: a reload to the next one
        // changes the resource, so the service is rebuilt.
        auto config_text = [&](int generation) {
          std::string telemetry = "  telemetry:\n    resource:\n      generation: \"" + std::to_string(generation) +
                                  "\"\n";
          for (const std::string& signal : row.signals) {
            if (signal == "metrics") {
              telemetry += "    metrics:\n      readers:\n        - periodic:\n            interval: 200\n" +
                           exporter("/v1/metrics");
            } else {
              telemetry += "    " + signal +
                           ":\n      processors:\n        - batch:\n            schedule_delay: 200\n" +
                           exporter("/v1/" + signal);
            }
          }
          if (std::find(row.signals.begin(), row.signals.end(), "metrics") == row.signals.end()) {
            telemetry += "    metrics:\n      level: none\n";
          }
          return "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
                 std::to_string(port) +
                 "\nexporters:\n  otlp_http:\n    endpoint: " + (row.pipeline_waits ? silent : sink.Base()) +
                 "\nservice:\n" + telemetry +
                 "  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
        };
        const std::string config = (dir / "config.yaml").string();
        std::ofstream(config) << config_text(1);
        Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
        ASSERT_TRUE(agent.Started());
        ASSERT_TRUE(Eventually([&] {
          return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
        })) << agent.Log();
        ASSERT_TRUE(agent.Running()) << agent.Log();
        // A request to the receiver: the span of it is one of the agent's
        // own, sent once the request is answered; a pipeline that waits on
        // the peer holds the answer (and the span).
        const auto post = [port] {
          return httpserver::testing::Perform(
              {.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs",
               .body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"x"}}]}]}]})",
               .has_body = true,
               .headers = {"Content-Type: application/json"},
               .timeout_s = 10});
        };
        std::thread client;
        if (row.pipeline_waits) {
          client = std::thread([&post] { (void)post(); });
        } else if (spans) {
          ASSERT_EQ(post().status, 200) << agent.Log();
        }
        struct Joined {
          std::thread& t;
          ~Joined() {
            if (t.joinable()) t.join();
          }
        } joined{client};
        // The exports of its metrics, of its logs and of its spans (unless
        // the pipeline holds the request they would be of), and the
        // pipeline's, wait on the peer.
        const int waiting = static_cast<int>(row.signals.size()) - (spans && row.pipeline_waits ? 1 : 0) +
                            (row.pipeline_waits ? 1 : 0);
        ASSERT_TRUE(Eventually([&] { return peer.Accepted() >= waiting; })) << agent.Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(agent.Running()) << agent.Log();

        double seconds = 0;
        if (sig == SIGTERM) {
          const Stop stop = StopAgent(agent);
          seconds = stop.seconds;
          EXPECT_EQ(stop.status, 0) << agent.Log();
        } else {
          std::ofstream(config) << config_text(2);
          const Clock::time_point sent = Clock::now();
          agent.Signal(SIGHUP);
          ASSERT_TRUE(Eventually([&] {
            return Occurrences(agent.Log(), "Everything is ready.") >= 2 || !agent.Running();
          })) << agent.Log();
          seconds = std::chrono::duration<double>(Clock::now() - sent).count();
          ASSERT_TRUE(agent.Running()) << agent.Log();
          EXPECT_NE(agent.Log().find("Config updated, restart service"), std::string::npos) << agent.Log();
        }
        std::printf("[ figure   ] own telemetry, %s, silent: %.2f s from the signal to %s\n", label.c_str(), seconds,
                    sig == SIGTERM ? "the exit" : "ready");
        EXPECT_LT(seconds, kTelemetryStopBound) << agent.Log();
      }
    }
  }
}

// A socket to 127.0.0.1:port that has connected and sends nothing; -1 when
// it cannot connect.
// From `from` when given (a loopback address), else from the system's
// choice.
int ConnectQuiet(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  const bool bound = from == nullptr || (::inet_pton(AF_INET, from, &here.sin_addr) == 1 &&
                                         ::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && bound && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The OTLP receiver's gRPC and HTTP listeners, both over TLS, each with a
// client that connected and never sent its hello: the agent's handshakes
// wait on them, and SIGTERM must not.
TEST(SilentClientAgentTest, OpenTLSHandshakesOnTheOTLPListenersDoNotHoldTheExit) {
  const fstest::TempDir dir("agent_silent_otlp_tls");
  certtest::TestCertificates certs(dir.Path());
  ASSERT_TRUE(certs.Make({}, dir / "openssl.log"));
  e2e::OTLPSink sink({.retain = false});
  ASSERT_FALSE(sink.Base().empty());
  const int grpc_port = FreePort();
  const int http_port = FreePort();
  ASSERT_NE(grpc_port, 0);
  ASSERT_NE(http_port, 0);
  const std::string tls = "        tls:\n          cert_file: " + certs.ServerCertFile() +
                          "\n          key_file: " + certs.ServerKeyFile() + "\n";
  const std::string config = dir / "agent.yaml";
  std::ofstream(config) << "receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:" << grpc_port
                        << "\n"
                        << tls << "      http:\n        endpoint: 127.0.0.1:" << http_port << "\n"
                        << tls << "exporters:\n  otlp_http:\n    endpoint: " << sink.Base()
                        << "\nservice:\n  telemetry:\n    metrics:\n      level: none\n"
                           "  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
  })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();

  std::vector<int> quiet;
  for (int port : {grpc_port, http_port}) {
    const int fd = ConnectQuiet(port);
    ASSERT_GE(fd, 0) << port;
    quiet.push_back(fd);
  }
  // Let the listeners take the connections into their handshakes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(agent.Running()) << agent.Log();

  const Stop stop = StopAgent(agent);
  std::printf("[ figure   ] otlp tls listeners: %.2f s from SIGTERM to exit\n", stop.seconds);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(stop.seconds * 1000));
  for (int fd : quiet) ::close(fd);
  EXPECT_EQ(stop.status, 0) << agent.Log();
  EXPECT_LT(stop.seconds, std::chrono::duration<double>(kExitBound).count()) << agent.Log();
}

// ---- a DNS server that never answers

constexpr const char* kSilentName = "db.silent-dns.test";

// The rows above whose receiver reaches its server by the name of the
// target: through libcurl, the agent's own dialer, the database and broker
// client libraries and the Kubernetes client.
// Its port is free on loopback, for a listening receiver.
Target NameTarget(int port = 1234) {
  return {.port = port, .host_port = std::string(kSilentName) + ":1234", .ca_file = ""};
}

// A line sent to 127.0.0.1:port from 127.0.0.2, an address the hosts file
// does not name, so that its name is asked of the DNS server.
void SendFromUnnamedAddress(const Target& t) {
  const int fd = ConnectQuiet(t.port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::string line = "a line from an unnamed address\n";
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

std::vector<Row> NameRows() {
  std::vector<Row> out;
  for (Row& r : Rows()) {
    if (r.peer != Peer::Silent) continue;
    if (!r.kubeconfig && r.section(NameTarget()).find(kSilentName) == std::string::npos) continue;
    out.push_back(std::move(r));
  }
  // The peer's name of every connection, looked up by the TCP input.
  out.push_back({.name = "tcp_log_peer_names",
                 .pipeline = "logs",
                 .section =
                     [](const Target& t) {
                       return "  tcp_log:\n    listen_address: 127.0.0.1:" + std::to_string(t.port) +
                              "\n    add_attributes: true\n";
                     },
                 .id = "tcp_log",
                 .poke = SendFromUnnamedAddress});
  // The system detector's host name from DNS, looked up as the pipeline
  // starts (the namespace's hosts file does not name this host).
  out.push_back({.name = "resource_detection_system",
                 .pipeline = "metrics",
                 .section = [](const Target&) { return "  nginx:\n    endpoint: http://127.0.0.1:1/status\n" + kSlow; },
                 .id = "nginx",
                 .start_waits = true,
                 .processor_section = "  resource_detection:\n    detectors: [system]\n    timeout: 60s\n",
                 .processor_id = "resource_detection"});
  // Listeners on a name, looked up as the pipeline is built or starts.
  const auto listen_on = [](const Target& t) { return std::string(kSilentName) + ":" + std::to_string(t.port); };
  const std::string kOtlpListeners[] = {"grpc", "http"};
  for (const std::string& protocol : kOtlpListeners) {
    out.push_back({.name = "otlp_" + protocol + "_listen_on_a_name",
                   .pipeline = "logs",
                   .section =
                       [=](const Target& t) {
                         return "  otlp:\n    protocols:\n      " + protocol + ":\n        endpoint: " + listen_on(t) +
                                "\n";
                       },
                   .id = "otlp",
                   .start_waits = true});
  }
  out.push_back({.name = "tcp_log_listen_on_a_name",
                 .pipeline = "logs",
                 .section = [=](const Target& t) { return "  tcp_log:\n    listen_address: " + listen_on(t) + "\n"; },
                 .id = "tcp_log",
                 .start_waits = true});
  out.push_back({.name = "syslog_udp_listen_on_a_name",
                 .pipeline = "logs",
                 .section =
                     [=](const Target& t) {
                       return "  syslog:\n    protocol: rfc5424\n    udp:\n      listen_address: " + listen_on(t) +
                              "\n";
                     },
                 .id = "syslog",
                 .start_waits = true});
  out.push_back({.name = "prometheus_api_server_listen_on_a_name",
                 .pipeline = "metrics",
                 .section =
                     [=](const Target& t) {
                       return "  prometheus:\n    config:\n      scrape_configs:\n        - job_name: j\n"
                              "          scrape_interval: 60s\n"
                              "          static_configs: [{targets: [\"127.0.0.1:1\"]}]\n"
                              "    api_server:\n      enabled: true\n      server_config:\n        endpoint: " +
                              listen_on(t) + "\n";
                     },
                 .id = "prometheus",
                 .start_waits = true});
  // The agent's own metrics page, served before any pipeline is built.
  out.push_back({.name = "own_metrics_listen_on_a_name",
                 .pipeline = "metrics",
                 .section = [](const Target&) { return "  nginx:\n    endpoint: http://127.0.0.1:1/status\n" + kSlow; },
                 .id = "nginx",
                 .start_waits = true,
                 .telemetry_metrics = "      readers:\n        - pull:\n            exporter:\n"
                                      "              prometheus:\n                host: " +
                                      std::string(kSilentName) + "\n                port: 0\n"});
  return out;
}

// The agent runs behind the silent server (BehindSilentDns).
class SilentResolverAgentTest : public ::testing::TestWithParam<Row> {};

TEST_P(SilentResolverAgentTest, SigtermWhileANameIsLookedUp) {
  const Row& row = GetParam();
  if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
  SilentDns dns;
  if (!dns.Bound()) GTEST_SKIP() << "cannot listen on port 53 of a loopback address";
  quarnel::fstest::TempDir tmp("agent_silent_dns_" + row.name);
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink({.retain = false});
  ASSERT_FALSE(sink.Base().empty());
  const Target target = NameTarget(FreePort());
  const AgentFiles files = WriteAgentFiles(row, target, dir, sink);
  Background agent(BehindSilentDns(dns, dir, {AGENT_BIN, "--config=file:" + files.config}), files.env,
                   dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const auto ready = [&] { return agent.Log().find("Everything is ready.") != std::string::npos; };
  if (row.poke) {
    ASSERT_TRUE(Eventually([&] { return ready() || !agent.Running(); })) << agent.Log();
    ASSERT_TRUE(agent.Running()) << agent.Log();
    row.poke(target);
  }
  const auto waiting = [&] { return dns.Queries() > 0 && (row.start_waits || ready()); };
  ASSERT_TRUE(Eventually([&] { return waiting() || !agent.Running(); })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(agent.Running()) << agent.Log();

  const Stop stop = StopAgent(agent);
  std::printf("[ figure   ] %s, silent DNS: %.2f s from SIGTERM to exit\n", row.name.c_str(), stop.seconds);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(stop.seconds * 1000));
  EXPECT_EQ(stop.status, 0) << agent.Log();
  EXPECT_LT(stop.seconds, std::chrono::duration<double>(kExitBound).count()) << agent.Log();
}

INSTANTIATE_TEST_SUITE_P(Receivers, SilentResolverAgentTest, ::testing::ValuesIn(NameRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quarnel::agenttest
