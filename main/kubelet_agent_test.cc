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
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
namespace kt = quarnel::kubelet::kubelettest;

// Keeps the last k8s.pod.cpu.usage of every pod and the names of the metrics seen.
class UsageSink {
 public:
  UsageSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  std::map<std::string, double> Usage() {
    std::lock_guard lock(mu_);
    return usage_;
  }
  bool Saw(const std::string& metric) {
    std::lock_guard lock(mu_);
    return seen_.count(metric) > 0;
  }

 private:
  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      std::string pod;
      for (const auto& kv : rm.resource().attributes()) {
        if (kv.key() == "k8s.pod.name") pod = kv.value().string_value();
      }
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          seen_[m.name()] = true;
          if (m.name() != "k8s.pod.cpu.usage") continue;
          for (const auto& p : m.gauge().data_points()) usage_[pod] = p.as_double();
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, double> usage_;
  std::map<std::string, bool> seen_;
  e2e::OTLPSink sink_;
};

TEST(KubeletAgentTest, PodUsageReachesTheExporter) {
  quarnel::fstest::TempDir tmp("kubelet_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  kt::FakeKubelet kubelet({.mode = kt::FakeKubelet::Mode::kPlain});
  const kt::NodeShape shape{.pods = 110, .containers_per_pod = 2};
  std::atomic<int> summaries{0};
  kubelet.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path != "/stats/summary") return false;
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
  UsageSink sink;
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink.Usage().size() < 110 && agent.Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::map<std::string, double> usage = sink.Usage();
  ASSERT_EQ(usage.size(), 110u) << agent.Log().substr(0, 4000);
  for (int p = 0; p < 110; ++p) EXPECT_DOUBLE_EQ(usage[kt::PodName(p)], kt::PodCPURate(p)) << p;
  EXPECT_TRUE(sink.Saw("container.cpu.time"));
  EXPECT_TRUE(sink.Saw("k8s.node.memory.working_set"));
  EXPECT_NE(agent.Log().find("call to /stats/summary endpoint failed"), std::string::npos);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
