// The cluster receiver of the program against the fake cluster API server
// on loopback, in one metrics and one logs pipeline at once: cluster metrics
// and entity state events reach the OTLP sink.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
namespace logspb = opentelemetry::proto::collector::logs::v1;
using k8sclient::k8stest::FakeServer;

// The last value of each "<metric> <pod or deployment>" and the entity types of state events.
class ClusterSink {
 public:
  ClusterSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  // Gives a copy made under the lock, so the caller can look through it while further requests
  // change the original. Values and Entities lock separately, so their copies may be of different
  // moments.
  std::map<std::string, int64_t> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::set<std::string> Entities() {
    std::lock_guard lock(mu_);
    return entities_;
  }

 private:
  // Takes both signals on one sink. The path decides, because protobuf bytes don't name their
  // message type and a body of one signal could parse as the other. The lock is held for the whole
  // request, so a reader sees all of its points or none.
  void Note(const e2e::SinkRequest& r) {
    std::lock_guard lock(mu_);
    metricspb::ExportMetricsServiceRequest mreq;
    if (r.path.find("metrics") != std::string::npos && mreq.ParseFromString(r.body)) {
      for (const auto& rm : mreq.resource_metrics()) {
        // Stays empty for a resource with neither name, such as the node: its key then ends in the
        // space, as in "k8s.node.condition_ready ", and the test looks it up in just that form.
        std::string who;
        for (const auto& kv : rm.resource().attributes()) {
          if (kv.key() == "k8s.pod.name" || kv.key() == "k8s.deployment.name") who = kv.value().string_value();
        }
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            // On a metric of another kind gauge() gives an empty default, so only gauges are
            // recorded. Points that share metric and name overwrite each other: with two
            // containers in one pod, only the last one's restarts would stay.
            for (const auto& p : m.gauge().data_points()) values_[m.name() + " " + who] = p.as_int();
          }
        }
      }
      return;
    }
    logspb::ExportLogsServiceRequest lreq;
    if (!lreq.ParseFromString(r.body)) return;
    for (const auto& rl : lreq.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          for (const auto& kv : lr.attributes()) {
            if (kv.key() == "otel.entity.type") entities_.insert(kv.value().string_value());
          }
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, int64_t> values_;
  std::set<std::string> entities_;
  // Declared last: members are built in declaration order and destroyed in reverse, so the mutex
  // and both containers exist before the sink can call Note and outlive it.
  e2e::OTLPSink sink_;
};

TEST(AgentK8sClusterTest, MetricsAndEntityEventsReachTheExporter) {
  quarnel::fstest::TempDir tmp("agent_k8s_cluster");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  FakeServer api;
  api.ServeGroup("autoscaling");
  api.Put("pods", R"({"metadata":{"name":"web-0","namespace":"shop","uid":"pod-uid"},"spec":{"nodeName":"n1",
    "containers":[{"name":"app"}]},"status":{"phase":"Running","containerStatuses":[{"name":"app","image":"app:1",
    "containerID":"containerd://c1","ready":true,"restartCount":2,"state":{"running":{}}}]}})");
  api.Put("apps/deployments", R"({"metadata":{"name":"web","namespace":"shop","uid":"dep-uid"},
    "spec":{"replicas":2},"status":{"availableReplicas":1}})");
  api.Put("nodes",
          R"({"metadata":{"name":"n1","uid":"node-uid"},"status":{"conditions":[{"type":"Ready","status":"True"}]}})");
  ClusterSink sink;
  const std::string kubeconfig = api.WriteKubeconfig();
  const std::string config = (dir / "config.yaml").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the agent is started.
  std::ofstream(config) << "receivers:\n  k8s_cluster:\n    auth_type: kubeConfig\n    collection_interval: 200ms\n"
                           "    kube_api_qps: 1000\n    kube_api_burst: 1000\n"
                           "exporters:\n  otlp_http:\n    endpoint: "
                        << sink.Base()
                        << "\n    sending_queue:\n      enabled: false\n"
                           "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n"
                           "    metrics:\n      receivers: [k8s_cluster]\n      exporters: [otlp_http]\n"
                           "    logs:\n      receivers: [k8s_cluster]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "KUBECONFIG=" + kubeconfig, dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Asks for a sign of the pod, the deployment and the node and for two entity types, as metrics
  // and logs come in separate requests in no fixed order.
  const auto done = [&] {
    std::map<std::string, int64_t> v = sink.Values();
    std::set<std::string> e = sink.Entities();
    return v.contains("k8s.pod.phase web-0") && v.contains("k8s.deployment.available web") &&
           v.contains("k8s.node.condition_ready ") && e.contains("k8s.pod") && e.contains("k8s.deployment");
  };
  // An agent that exits early ends the wait at once; the second assertion then tells that case
  // from success.
  ASSERT_TRUE(Eventually([&] { return done() || !agent.Running(); })) << agent.Log();
  ASSERT_TRUE(done()) << agent.Log();
  std::map<std::string, int64_t> v = sink.Values();
  // The [] lookup gives 0 for an absent key, and no expected value is 0, so a metric that never
  // came fails here too.
  EXPECT_EQ(v["k8s.pod.phase web-0"], 2);
  EXPECT_EQ(v["k8s.container.restarts web-0"], 2);
  EXPECT_EQ(v["k8s.deployment.available web"], 1);
  EXPECT_EQ(v["k8s.node.condition_ready "], 1);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
