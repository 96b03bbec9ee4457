// The agent with the Kubernetes attributes processor watching a loopback
// fake cluster API server that holds many pods and keeps creating more: a
// stop signal while they come in ends the agent cleanly, every time.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/named_file_cases.h"

namespace quarnel::agenttest {
namespace {

using k8sclient::k8stest::FakeServer;
using k8sclient::k8stest::PodFixture;

// Puts new pods (and replaces old ones) until stopped.
class PodStream {
 public:
  // The thread starts inside the initializer list, so pods are already being put while the
  // constructor returns. The FreePort-style setup of the caller plays no part here: the api
  // reference is captured and must outlive this object.
  explicit PodStream(FakeServer& api)
      : thread_([&api, this](std::stop_token st) {
          for (int i = 0; !st.stop_requested(); ++i) {
            api.Put("pods",
                    PodFixture({.name = "web-" + std::to_string(i % 2000),
                                .ip = "10.4." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250)}));
            ++puts_;
            // A pause of at least 1 ms after every twentieth put keeps the stream steady without
            // letting it spin flat out.
            if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  int Puts() const { return puts_.load(); }

 private:
  std::atomic<int> puts_{0};
  // Declared last on purpose: puts_ exists before the thread touches it, and on destruction the
  // jthread requests stop and joins before puts_ goes away.
  std::jthread thread_;
};

// Each round stops the agent at another point of its first listing of
// many pods (pages of pods being turned into cache records) while new pods
// keep coming.
TEST(AgentK8sAttributesTest, StopSignalWhilePodsStreamInExitsCleanly) {
  quarnel::fstest::TempDir tmp("agent_k8s_attributes");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  FakeServer api;
  // Seeded before any agent runs, so the first listing is already long. The seed- names never
  // clash with the stream's web- names, and pods left by earlier rounds stay in the same server.
  for (int i = 0; i < 3000; ++i) api.Put("pods", PodFixture({.name = "seed-" + std::to_string(i)}));
  const std::string kubeconfig = api.WriteKubeconfig();
  const std::string config = (dir / "config.yaml").string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before an agent reads it.
  std::ofstream(config) << "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:"
                        << FreePort()
                        << "\nprocessors:\n  k8s_attributes:\n    auth_type: kubeConfig\n    kube_api_qps: 1000\n"
                           "    kube_api_burst: 1000\n"
                           "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:"
                        << FreePort() << "\n"
                        << LogsService("otlp", "k8s_attributes");
  // Counts list requests for pods and leaves out watches, which carry watch= in the query. The
  // server outlives the rounds, so the count keeps growing and is useful only as a difference.
  auto pod_lists = [&] {
    int n = 0;
    for (const std::string& r : api.Requests()) {
      n += r.rfind("/api/v1/pods?", 0) == 0 && r.find("watch=") == std::string::npos ? 1 : 0;
    }
    return n;
  };
#if defined(QUARNEL_ADDRESS_SANITIZER)
  // The agent starts far slower here: fewer rounds, the same spread of stop
  // points.
  constexpr int kRounds = 10;
  constexpr int kStepMs = 40;
#else
  constexpr int kRounds = 30;
  // With 20 ms steps the delays run 0, 20, ... 380 ms and then start over, so 30 rounds cover all
  // 20 points and repeat the first ten. With 40 ms steps, 10 rounds cover 0 to 360 ms once.
  constexpr int kStepMs = 20;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Must be read before the agent starts, or its first list request could be counted as an old
    // one.
    const int lists_before = pod_lists();
    Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig, dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    // An agent that exits early also ends the wait; the next assertion tells that apart from a
    // listing that began.
    ASSERT_TRUE(Eventually([&] { return pod_lists() > lists_before || !agent.Running(); })) << agent.Log();
    ASSERT_TRUE(agent.Running()) << agent.Log();
    // Started once the listing is under way and destroyed at the end of the round, so pods keep
    // arriving through the signal and the whole shutdown.
    PodStream stream(api);
    // For example, round 23 with 20 ms steps waits 20 * (23 % 20) = 60 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs * (round % (400 / kStepMs))));
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    // Read after Wait(), so that the last lines written during shutdown are included.
    const std::string log = agent.Log();
    EXPECT_EQ(status, 0) << log;
    // This is the start of the system's text for EDEADLK, the error std::thread reports when a
    // thread tries to join itself.
    EXPECT_EQ(log.find("Resource deadlock"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
    // The EXPECT checks do not end the test, so the loop stops here, before another agent is
    // started on the same agent.log path.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(AgentK8sKubeconfigTest, NoComponentSendsTheKubeconfigsTokenToAPlainHttpServer) {
  // One kubeconfig: a plain http:// server on loopback and a user with a
  // token. The three components that read a kubeconfig refuse it alike.
  nettest::RudeListener server({.answer = "", .keep_open = false});
  ASSERT_NE(server.Port(), 0);
  // Used both in the kubeconfig and in the expected message, so the two must stay the same text.
  const std::string host = "http://127.0.0.1:" + std::to_string(server.Port());
  for (const std::string receiver : {"k8s_cluster", "k8s_objects", "kubelet_stats"}) {
    SCOPED_TRACE(receiver);
    fstest::TempDir tmp("agent_k8s_kubeconfig");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    const std::string kubeconfig = (dir / "kubeconfig").string();
    std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                                 "clusters:\n- name: k\n  cluster:\n    server: "
                              << host
                              << "\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
                                 "users:\n- name: u\n  user:\n    token: kubeconfig-secret-token\n";
    std::string section = "    auth_type: kubeConfig\n";
    if (receiver == "k8s_objects") section += "    objects:\n      - name: pods\n        mode: pull\n";
    // This endpoint differs from the kubeconfig's server; the refusal expected below still names
    // the latter.
    if (receiver == "kubelet_stats") section += "    endpoint: 127.0.0.1:1\n    collection_interval: 200ms\n";
    // The pipeline must match what the receiver produces: k8s_objects goes into a logs pipeline,
    // the other two into metrics.
    const std::string signal = receiver == "k8s_objects" ? "logs" : "metrics";
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  " << receiver << ":\n"
                          << section
                          << "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                             "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    "
                          << signal << ":\n      receivers: [" << receiver << "]\n      exporters: [otlp_http]\n";
    Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig, dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    const std::string want = "kubeconfig " + kubeconfig +
                             ": refusing to send the user's token or password in plain text to " + host;
    // The result is dropped because the check below decides: after a timeout or an early exit it
    // fails and prints the log.
    Eventually([&] { return agent.Log().find(want) != std::string::npos || !agent.Running(); });
    EXPECT_NE(agent.Log().find(want), std::string::npos) << agent.Log();
    // The refusal may name the file and the server, but the token's value must not reach the log.
    EXPECT_EQ(agent.Log().find("kubeconfig-secret-token"), std::string::npos) << agent.Log();
    agent.Signal(SIGTERM);
    (void)agent.Wait();
  }
}

// KUBECONFIG names a file that cannot be read and no in-cluster settings
// stand in: the agent's error names the file and why, not only the
// missing service variables.
TEST(AgentK8sKubeconfigTest, AnUnreadableKubeconfigIsNamedByTheError) {
  fstest::TempDir tmp("agent_k8s_unreadable");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::vector<NamedFileCase> cases = NamedFileCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const NamedFileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index keeps each case's kubeconfig and log apart, so one case cannot pass on text left
    // by another.
    const std::filesystem::path kubeconfig = dir / ("kubeconfig-" + std::to_string(i));
    // Has to run before the agent starts, since it sets up the path that KUBECONFIG will name.
    c.make(kubeconfig);
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  k8s_cluster:\n    auth_type: kubeConfig\n"
                             "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                             "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    metrics:\n"
                             "      receivers: [k8s_cluster]\n      exporters: [otlp_http]\n";
    Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig.string(),
                     dir / ("agent-" + std::to_string(i) + ".log"));
    ASSERT_TRUE(agent.Started());
    // The path is quoted in this message, and the reason that follows it comes from the case
    // itself.
    const std::string want = "kubeconfig \"" + kubeconfig.string() + "\" " + c.refusal;
    Eventually([&] { return agent.Log().find(want) != std::string::npos || !agent.Running(); });
    EXPECT_NE(agent.Log().find(want), std::string::npos) << agent.Log();
    agent.Signal(SIGTERM);
    (void)agent.Wait();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
