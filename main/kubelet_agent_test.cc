// The kubelet stats receiver of the program against a fake kubelet on
// loopback: the first summary is refused (the scrape fails, the program
// goes on), later ones arrive 10 s of kubelet time apart, and the pods'
// CPU usage reaches the exporter's peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "main/agent_process.h"
#include "tests/e2e/metrics_sink.h"

namespace quarnel::agenttest {
namespace {

namespace kt = quarnel::kubelet::kubelettest;

// Runs the built agent as a child process against a fake kubelet whose summary answers are
// scripted here, with a sink in the test collecting what is exported. A request counter drives the
// script: request 0 gets a 503, and each later one a summary for its own tick. The test waits for
// CPU usage from all 110 pods, compares each value, then looks for the refused scrape in the log
// and stops the agent with SIGTERM.
TEST(KubeletAgentTest, PodUsageReachesTheExporter) {
  quarnel::fstest::TempDir tmp("kubelet_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  kt::FakeKubelet kubelet({.mode = kt::FakeKubelet::Mode::kPlain});
  const kt::NodeShape shape{.pods = 110, .containers_per_pod = 2};
  std::atomic<int> summaries{0};
  kubelet.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path != "/stats/summary") return false;
    // The atomic increment gives each request its own number even if two overlap; the first good
    // summary is thus tick 1, the next tick 2.
    const int n = summaries++;
    if (n == 0) {
      w.WriteHeader(503);
      (void)w.Write("starting");
      return true;
    }
    w.WriteHeader(200);
    (void)w.Write(kt::SummaryJSON(shape, {.tick = n}));
    return true;
  });
  e2e::MetricsSink sink;
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  kubelet_stats:\n"
                           "    auth_type: none\n"
                           "    endpoint: "
                        << kubelet.HostPort()
                        << "\n"
                           "    collection_interval: 500ms\n"
                           "    initial_delay: 0s\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: "
                        << sink.Base()
                        << "\n"
                           "service:\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      level: none\n"
                           "  pipelines:\n"
                           "    metrics:\n"
                           "      receivers: [kubelet_stats]\n"
                           "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // A set counts a pod once however many scrapes reported it. A usage point without a pod name
  // makes at() throw, which fails the test.
  auto pods_seen = [&] {
    std::set<std::string> pods;
    for (const e2e::SeenPoint& p : sink.Points()) {
      if (p.metric == "k8s.pod.cpu.usage") pods.insert(p.resource.at("k8s.pod.name"));
    }
    return pods.size();
  };
  // Also returns when the agent has died, so the count is checked again right after.
  ASSERT_TRUE(Eventually([&] { return pods_seen() == 110 || !agent.Running(); }));
  ASSERT_EQ(pods_seen(), 110u) << agent.Log().substr(0, 4000);
  // The expected rate depends on the pod number alone, so it doesn't matter which scrape delivered
  // the last point.
  for (int p = 0; p < 110; ++p) {
    EXPECT_EQ(sink.Last("k8s.pod.cpu.usage", {}, {{"k8s.pod.name", kt::PodName(p)}}), kt::PodCPURate(p)) << p;
  }
  EXPECT_TRUE(sink.Names().count("container.cpu.time"));
  EXPECT_TRUE(sink.Names().count("k8s.node.memory.working_set"));
  // Arriving pods alone wouldn't show that the 503 was noticed; this log line does.
  EXPECT_NE(agent.Log().find("call to /stats/summary endpoint failed"), std::string::npos);
  // Checked before the signal, since an agent that had already quit by itself could also report
  // status 0.
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
