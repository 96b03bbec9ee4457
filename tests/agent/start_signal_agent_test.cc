// The agent while its receivers start against servers that accept and
// never answer: SIGTERM is heard at once and ends the agent cleanly, a
// receiver waiting on its cluster does not hold the others' start, and a
// failed cluster discovery names its cause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {
namespace {

using Clock = std::chrono::steady_clock;
using k8sclient::k8stest::FakeServer;

// A kubeconfig reaching server (no credentials, no CA of its own).
std::string WriteKubeconfig(const std::filesystem::path& dir, const std::string& server) {
  const std::string path = (dir / "kubeconfig").string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before its path goes to an agent. The context, cluster and user names only have to
  // agree with each other.
  std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                      << "clusters:\n- name: c\n  cluster:\n    server: " << server
                      << "\nusers:\n- name: u\n  user: {}\n"
                      << "contexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n";
  return path;
}

// A service section: one pipeline per listed signal from the receiver to
// otlp_http, the agent's own metrics off.
std::string Service(const std::string& receiver, const std::vector<std::string>& signals) {
  std::string s = "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n";
  // Each signal adds one pipeline under the still open pipelines key, all naming the same
  // receiver: {"metrics", "logs"} for k8s_cluster gives a metrics and a logs pipeline that share
  // the one k8s_cluster receiver.
  for (const std::string& signal : signals) {
    s += "    " + signal + ":\n      receivers: [" + receiver + "]\n      exporters: [otlp_http]\n";
  }
  return s;
}

// The text ends with a newline and holds a whole top-level section, so callers can put it between
// the receivers and the service section. The tests start no server on the port it names.
std::string Exporter() {
  return "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:" + std::to_string(FreePort()) +
         "\n    sending_queue:\n      enabled: false\n";
}

// Whether the agent ended within limit; how long it took.
bool EndsWithin(Background& agent, std::chrono::seconds limit, std::chrono::milliseconds& took) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto from = Clock::now();
  while (agent.Running() && Clock::now() - from < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Set on a timeout too, where it is at least the limit. The loop sleeps 10 ms between looks, so
  // an end is noticed up to about that much late.
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  // Asked again after the loop, so an agent that ended during the last sleep still counts as
  // ended.
  return !agent.Running();
}

bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed socket() gives a negative fd, which must reach neither connect nor close; the port
  // then reads as not open.
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// One row of the silent server test. The receiver must be the key that the receivers text defines,
// because Service() puts that name into the pipelines.
struct SilentCase {
  std::string name;
  std::string receiver;
  // The receivers section for a server at port, and the signals of its pipelines.
  std::function<std::string(int port)> receivers;
  std::vector<std::string> signals;
  bool kubeconfig = false;  // KUBECONFIG names the server
};

// An event hub receiver of raw events from the emulator-style hub at port,
// with the section's further lines, if any.
std::string EventHubReceivers(int port, const std::string& more) {
  // The hub's port goes into the connection string. Further lines must come indented by four
  // spaces and end with a newline to become keys of azure_event_hub, as the partition line below
  // does.
  return "receivers:\n  azure_event_hub:\n    connection: Endpoint=sb://127.0.0.1:" + std::to_string(port) +
         ";SharedAccessKeyName=k;SharedAccessKey=a2V5;EntityPath=hub;UseDevelopmentEmulator=true\n"
         "    format: raw\n" +
         more;
}

// Each row gets its own directory, silent listener and agent. The agent is declared last and so
// destroyed first, while its listener and log directory still exist.
TEST(AgentStartSignalTest, SigtermWhileStartWaitsOnASilentServer) {
  const SilentCase cases[] = {
      {.name = "azure_event_hub",
       .receiver = "azure_event_hub",
       .receivers = [](int port) { return EventHubReceivers(port, ""); },
       .signals = {"logs"}},
      {.name = "azure_event_hub one partition",
       .receiver = "azure_event_hub",
       .receivers = [](int port) { return EventHubReceivers(port, "    partition: \"0\"\n"); },
       .signals = {"logs"}},
      {.name = "k8s_objects watch",
       .receiver = "k8s_objects",
       .receivers =
           [](int) {
             // The port is ignored here: with auth_type kubeConfig the server's address comes from
             // the file that KUBECONFIG names, which the loop writes when the row sets kubeconfig.
             return std::string(
                 "receivers:\n  k8s_objects:\n    auth_type: kubeConfig\n"
                 "    objects:\n      - name: events\n        mode: watch\n");
           },
       .signals = {"logs"},
       .kubeconfig = true},
      {.name = "k8s_objects pull",
       .receiver = "k8s_objects",
       .receivers =
           [](int) {
             return std::string(
                 "receivers:\n  k8s_objects:\n    auth_type: kubeConfig\n"
                 "    objects:\n      - name: pods\n        mode: pull\n");
           },
       .signals = {"logs"},
       .kubeconfig = true},
      {.name = "k8s_cluster",
       .receiver = "k8s_cluster",
       .receivers = [](int) { return std::string("receivers:\n  k8s_cluster:\n    auth_type: kubeConfig\n"); },
       .signals = {"metrics", "logs"},
       .kubeconfig = true},
      {.name = "mysql",
       .receiver = "mysql",
       .receivers =
           [](int port) {
             // The row has a logs pipeline beside the metrics one, and both kinds of event are
             // enabled.
             return "receivers:\n  mysql:\n    endpoint: 127.0.0.1:" + std::to_string(port) +
                    "\n    username: u\n    password: p\n    collection_interval: 10s\n"
                    "    events:\n      db.server.top_query:\n        enabled: true\n"
                    "      db.server.query_sample:\n        enabled: true\n";
           },
       .signals = {"metrics", "logs"}},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_start_signal");
    // HasFailure is passed as a function, not called here, so it can see failures that come after
    // this line. It covers the whole test: once one row has failed, it is true for the later rows
    // too.
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    // With an empty answer and the connection kept open, a client sees neither data nor a close,
    // so it can only go on waiting.
    nettest::RudeListener silent({.answer = "", .keep_open = true});
    ASSERT_NE(silent.Port(), 0);
    const std::string config = (dir / "config.yaml").string();
    // The receivers text is made only now because the listener's port is not known before it runs.
    // The temporary stream closes the file before the agent is started on it.
    std::ofstream(config) << c.receivers(silent.Port()) << Exporter() << Service(c.receiver, c.signals);
    const std::string env = c.kubeconfig ? "KUBECONFIG=" +
                                               WriteKubeconfig(dir, "http://127.0.0.1:" + std::to_string(silent.Port()))
                                         : std::string("QUARNEL_UNUSED=1");
    Background agent({AGENT_BIN, "--config=file:" + config}, env, dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    // The signal handlers are in place before the service logs its start.
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Starting quarnel-agent") != std::string::npos; }))
        << agent.Log();
    // The line awaited above only tells that the service has begun its start. The pause gives the
    // receiver time to connect and be waiting on the server when the signal comes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // An agent that had already ended by itself would make EndsWithin() succeed at once and prove
    // nothing about SIGTERM.
    ASSERT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_TRUE(EndsWithin(agent, std::chrono::seconds(10), took)) << agent.Log();
    std::cout << c.name << ": ended " << took.count() << " ms after SIGTERM\n";
    // Status 0 means that the agent handled the signal and shut down, rather than being killed by
    // SIGTERM's default action.
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    const std::string log = agent.Log();
    const size_t heard = log.find("Received signal from OS");
    EXPECT_NE(heard, std::string::npos) << log;
    // The search starts at the signal's own line, so an earlier match does not count. If that line
    // was not found, heard is npos and this search fails as well.
    EXPECT_NE(log.find("\"signal\": \"terminated\"", heard), std::string::npos) << log;
  }
}

// The same while a reload (SIGHUP) starts the new configuration.
TEST(AgentStartSignalTest, SigtermWhileAReloadWaitsOnASilentServer) {
  quarnel::fstest::TempDir tmp("agent_reload_signal");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  nettest::RudeListener silent({.answer = "", .keep_open = true});
  ASSERT_NE(silent.Port(), 0);
  const std::string config = (dir / "config.yaml").string();
  // Both configurations define this receiver on the same port, but only the first has a pipeline
  // that uses it; the second one's pipeline uses k8s_cluster.
  const std::string otlp = "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
                           std::to_string(FreePort()) + "\n";
  std::ofstream(config) << "receivers:\n" << otlp << Exporter() << Service("otlp", {"metrics"});
  // KUBECONFIG is set from the beginning although the first configuration does not need it,
  // because the environment of a running process cannot be changed from outside for the reload.
  Background agent({AGENT_BIN, "--config=file:" + config},
                   "KUBECONFIG=" + WriteKubeconfig(dir, "http://127.0.0.1:" + std::to_string(silent.Port())),
                   dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // The first service must be up before the file is replaced; otherwise the signals would meet the
  // first start and not a reload.
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready") != std::string::npos; })) << agent.Log();
  // Opening the same path truncates it, so the new text replaces the old. It has to be complete
  // before SIGHUP makes the agent read it again.
  std::ofstream(config) << "receivers:\n  k8s_cluster:\n    auth_type: kubeConfig\n"
                        << otlp << Exporter() << Service("k8s_cluster", {"metrics"});
  agent.Signal(SIGHUP);
  // Only the second configuration has this receiver in a pipeline, so the line shows that the
  // reload has got as far as starting the new service.
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Starting k8sClusterReceiver") != std::string::npos; }))
      << agent.Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(agent.Running()) << agent.Log();
  agent.Signal(SIGTERM);
  std::chrono::milliseconds took{};
  EXPECT_TRUE(EndsWithin(agent, std::chrono::seconds(10), took)) << agent.Log();
  std::cout << "reload: ended " << took.count() << " ms after SIGTERM\n";
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  const std::string log = agent.Log();
  // Searching from the new receiver's start skips whatever was logged for signals before it, such
  // as the SIGHUP, so that the match belongs to the SIGTERM.
  const size_t heard = log.find("Received signal from OS", log.find("Starting k8sClusterReceiver"));
  EXPECT_NE(heard, std::string::npos) << log;
  EXPECT_NE(log.find("\"signal\": \"terminated\"", heard), std::string::npos) << log;
}

// A cluster that never answers discovery holds neither the start of the
// other pipelines nor the agent's stop.
TEST(AgentStartSignalTest, SilentClusterLetsTheOtherReceiversStart) {
  quarnel::fstest::TempDir tmp("agent_start_silent_cluster");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  nettest::RudeListener silent({.answer = "", .keep_open = true});
  ASSERT_NE(silent.Port(), 0);
  // Chosen by the test, not by the agent, so that PortOpen() knows where to probe.
  const int otlp = FreePort();
  const std::string config = (dir / "config.yaml").string();
  // Written out instead of using Service(), which gives every pipeline the same receiver. Here
  // each receiver has a pipeline of its own, and the one on the silent cluster comes first.
  std::ofstream(config) << "receivers:\n  k8s_objects:\n    auth_type: kubeConfig\n"
                           "    objects:\n      - name: events\n        mode: watch\n"
                           "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:"
                        << otlp << "\n"
                        << Exporter()
                        << "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n"
                           "    logs/cluster:\n      receivers: [k8s_objects]\n      exporters: [otlp_http]\n"
                           "    logs/otlp:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config},
                   "KUBECONFIG=" + WriteKubeconfig(dir, "http://127.0.0.1:" + std::to_string(silent.Port())),
                   dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const auto from = Clock::now();
  // The wait also stops when the agent ends, so a failed start is reported without using up the
  // whole timeout; the next line tells the two outcomes apart.
  ASSERT_TRUE(Eventually([&] { return PortOpen(otlp) || !agent.Running(); })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  std::cout << "the OTLP port opened "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count()
            << " ms after the agent was started\n";
  // The log is read once, without waiting, after the port has opened: the receiver must have
  // reported the pending discovery by then.
  EXPECT_NE(agent.Log().find("The cluster API has not answered discovery yet"), std::string::npos) << agent.Log();
  agent.Signal(SIGTERM);
  std::chrono::milliseconds took{};
  EXPECT_TRUE(EndsWithin(agent, std::chrono::seconds(10), took)) << agent.Log();
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// The start of k8s_objects fails with what went wrong in discovery.
TEST(AgentStartSignalTest, FailedDiscoveryNamesItsCause) {
  struct Case {
    std::string name;
    // May be empty, which leaves the fake server's answers as they are.
    std::function<void(FakeServer&)> script;
    bool trust_ca;  // the kubeconfig names the server's CA
    std::string cause;
  };
  const Case cases[] = {
      {.name = "certificate not trusted", .script = {}, .trust_ca = false, .cause = "SSL certificate problem"},
      {.name = "garbage discovery answer",
       .script =
           [](FakeServer& api) {
             api.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
               // Other paths return false with nothing written, so only /api gets the broken
               // answer. Its status and content type are those of a good answer, which leaves the
               // body as the only thing wrong.
               if (r.path != "/api") return false;
               w.Headers().Set("Content-Type", "application/json");
               w.WriteHeader(200);
               (void)w.Write("<html>not a discovery answer");
               return true;
             });
           },
       .trust_ca = true,
       .cause = "invalid object"},
      {.name = "oversized discovery answer",
       .script =
           [](FakeServer& api) {
             api.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
               // Here /api is left alone and /apis is answered. The body is complete JSON with one
               // string of 5u << 20, that is 5,242,880, characters, so it is the size that the
               // expected cause names.
               if (r.path != "/apis") return false;
               w.Headers().Set("Content-Type", "application/json");
               w.WriteHeader(200);
               (void)w.Write("{\"groups\":[\"" + std::string(5u << 20, 'x') + "\"]}");
               return true;
             });
           },
       .trust_ca = true,
       .cause = "larger than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_start_discovery");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    FakeServer api({.tls = true, .token = ""});
    // Calling an empty std::function throws std::bad_function_call, and the first case has no
    // script.
    if (c.script) c.script(api);
    // The server uses TLS in every case. The file from WriteKubeconfig() names no CA, so the first
    // case fails on the certificate, before any HTTP request is answered.
    const std::string kubeconfig = c.trust_ca ? api.WriteKubeconfig() : WriteKubeconfig(dir, api.URL());
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  k8s_objects:\n    auth_type: kubeConfig\n"
                             "    objects:\n      - name: pods\n"
                          << Exporter() << LogsService("k8s_objects", "");
    Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig, dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    // No signal is sent: the agent has to end by itself because its receiver could not start.
    // Waiting first also means that the log read next is the finished one.
    EXPECT_NE(agent.Wait(), -1) << agent.Log();
    const std::string log = agent.Log();
    EXPECT_NE(log.find("failed to discover the resources the cluster serves"), std::string::npos) << log;
    // The cause is looked for separately from the general message, anywhere in the log, so the two
    // need not be on one line.
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quarnel::agenttest
