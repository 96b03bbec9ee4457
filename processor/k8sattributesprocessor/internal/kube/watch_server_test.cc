// The watch client against the fake cluster API server: start with the
// server down or up, restarts, and pods, namespaces, nodes and replica
// sets reaching the cache.
#include <gtest/gtest.h>

#include "processor/k8sattributesprocessor/internal/kube/kubetest.h"

#include <atomic>
#include <latch>
#include <thread>

#include "component/component.h"
#include "internal/base/log.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"
#include "processor/k8sattributesprocessor/internal/metadata/test_meter.h"

namespace quarnel::k8sattributesprocessor::kube {
namespace {

using namespace std::chrono_literals;
using k8sclient::k8stest::FakeServer;
using k8sclient::k8stest::FakeServerOptions;
using k8sclient::k8stest::PodFixture;
using k8sclient::k8stest::ReadTestdata;

struct Harness {
  FakeServer& api;
  std::shared_ptr<metadata::TestMeterProvider> meter = std::make_shared<metadata::TestMeterProvider>();
  component::TelemetrySettings set;

  explicit Harness(FakeServer& s) : api(s) { set.meter_provider = meter; }

  Result<std::shared_ptr<WatchClient>> Make(ExtractionRules rules, bool wait = false,
                                            std::chrono::milliseconds timeout = 10s, Filters filters = {}) {
    return NewWatchClient({.telemetry = &set,
                           .rules = std::move(rules),
                           .filters = std::move(filters),
                           .client_bundle_maker = [this](const k8sclient::APIConfig&) -> Result<ClientPtr> {
                             return k8sclient::k8stest::MustClient(api.Config());
                           },
                           .wait_for_metadata = wait,
                           .wait_for_metadata_timeout = timeout,
                           .watch_sync_period = 5min,
                           .pod_delete_grace_period = 2min});
  }
};

TEST(WatchServerTest, WaitsForThePodCacheAndFollowsChanges) {
  FakeServer api;
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.1.0.1"}));
  api.Put("pods", PodFixture({.name = "web-1", .ip = "10.1.0.2"}));
  api.Put("namespaces", ReadTestdata("namespace.json"));
  api.Put("apps/replicasets", ReadTestdata("replicaset.json"));
  Harness s(api);
  ExtractionRules rules{.deployment_name = true, .deployment_uid = true, .pod_name = true, .cluster_uid = true};
  Result<std::shared_ptr<WatchClient>> c = s.Make(rules, /*wait=*/true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Start());
  std::shared_ptr<const Pod> web0 = (*c)->GetPod(Conn("10.1.0.1"));
  ASSERT_TRUE(web0);
  EXPECT_EQ(web0->attributes.at("k8s.pod.name"), "web-0");
  // The replica set and kube-system were cached before pod events began.
  EXPECT_EQ(web0->attributes.at("k8s.deployment.uid"), "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d");
  EXPECT_EQ(web0->attributes.at("k8s.cluster.uid"), "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f");
  EXPECT_EQ(s.meter->Value("tessark.k8s.watcher.pod.added"), 2);
  // The informer stores the record itself: one copy of each pod.
  const auto* stored = dynamic_cast<const CachedPod*>((*c)->PodInformer()->GetByKey("shop/web-0").get());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(&stored->record, web0.get());
  EXPECT_EQ(stored->name, "web-0");

  api.Put("pods", PodFixture({.name = "web-2", .ip = "10.1.0.3"}));
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.1.0.9"}));
  ASSERT_TRUE(WaitUntil([&] { return (*c)->GetPod(Conn("10.1.0.3")) && (*c)->GetPod(Conn("10.1.0.9")); }));
  api.Delete("pods", "shop", "web-1");
  ASSERT_TRUE(WaitUntil([&] { return (*c)->DeleteQueueSize() >= 3; }));
  EXPECT_TRUE((*c)->GetPod(Conn("10.1.0.2")));  // kept for the grace period
  (*c)->DeleteLoopProcessing(0s);
  EXPECT_FALSE((*c)->GetPod(Conn("10.1.0.2")));
  EXPECT_FALSE((*c)->GetPod(Conn("10.1.0.1")));  // web-0's old address went with it
  EXPECT_EQ(s.meter->Value("tessark.k8s.watcher.pod_cache.size"), static_cast<int64_t>((*c)->PodCount()));
  (*c)->Stop();
}

// The ignore annotation is kept through the reduction even when no rule
// reads annotations.
TEST(WatchServerTest, IgnoredPodsUnderTheDefaultRules) {
  FakeServer api;
  std::string pod = PodFixture({.name = "web-0", .ip = "10.7.0.1"});
  const std::string anchor = "\"annotations\": {";
  ASSERT_NE(pod.find(anchor), std::string::npos);
  pod.replace(pod.find(anchor), anchor.size(), anchor + "\"quarnel.io/k8s-attributes-ignore\": \" True \",");
  api.Put("pods", pod);
  api.Put("pods", PodFixture({.name = "web-1", .ip = "10.7.0.2"}));
  Harness s(api);
  ExtractionRules rules;
  EnableMetadata(rules, EnabledAttributes());  // the default rules
  Result<std::shared_ptr<WatchClient>> c = s.Make(rules, true);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Start());
  EXPECT_FALSE((*c)->GetPod(Conn("10.7.0.1")));
  ASSERT_TRUE((*c)->GetPod(Conn("10.7.0.2")));
  EXPECT_EQ((*c)->GetPod(Conn("10.7.0.2"))->attributes.at("k8s.deployment.name"), "checkout");
  EXPECT_EQ((*c)->PodCount(), 6u);  // the ignored pod is cached, under its identifiers
  (*c)->Stop();
}

TEST(WatchServerTest, ServerDownAtStart) {
  for (bool wait : {true, false}) {
    FakeServerOptions opts;
    opts.start = false;
    FakeServer api(opts);
    api.Put("pods", PodFixture({.name = "web-0", .ip = "10.2.0.1"}));
    Harness s(api);
    Result<std::shared_ptr<WatchClient>> c = s.Make({.pod_name = true}, wait, 300ms);
    ASSERT_TRUE(c.ok());
    const auto begin = std::chrono::steady_clock::now();
    Error err = (*c)->Start();
    if (wait) {
      EXPECT_EQ(err.Message(), "failed to wait for caches to sync");
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    } else {
      EXPECT_FALSE(err);
      EXPECT_FALSE((*c)->GetPod(Conn("10.2.0.1")));
    }
    // Once the server is there the informer lists again and the cache fills.
    ASSERT_FALSE(api.Start());
    EXPECT_TRUE(WaitUntil([&] { return (*c)->GetPod(Conn("10.2.0.1")) != nullptr; }, 20s)) << "wait=" << wait;
    (*c)->Stop();
  }
}

// A dependency that never syncs holds pod events back by 5 seconds, not longer.
TEST(WatchServerTest, UnsyncedDependencyDelaysPodsByFiveSeconds) {
  FakeServer api;
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.8.0.1"}));
  Harness s(api);
  Result<std::shared_ptr<WatchClient>> c = NewWatchClient(
      {.telemetry = &s.set,
       .rules = {.pod_name = true},
       .client_bundle_maker = [&](const k8sclient::APIConfig&) -> Result<ClientPtr> {
         return k8sclient::k8stest::MustClient(api.Config());
       },
       .namespace_informer_maker =
           [](ClientPtr) {
             // Namespaces from a server that is not there: never synced.
             return NewNamespaceSharedInformer(k8sclient::k8stest::MustClient({.host = "https://127.0.0.1:1"}), 0s);
           },
       .watch_sync_period = 5min,
       .pod_delete_grace_period = 2min});
  ASSERT_TRUE(c.ok());
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_FALSE((*c)->Start());
  ASSERT_TRUE(WaitUntil([&] { return (*c)->GetPod(Conn("10.8.0.1")) != nullptr; }, 15s));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 9s);
  (*c)->Stop();
}

TEST(WatchServerTest, RestartedServerWithNewVersions) {
  FakeServer api;
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.3.0.1"}));
  Harness s(api);
  Result<std::shared_ptr<WatchClient>> c = s.Make({.pod_name = true}, true);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Start());
  api.Restart();
  api.Put("pods", PodFixture({.name = "web-1", .ip = "10.3.0.2"}));
  EXPECT_TRUE(WaitUntil([&] { return (*c)->GetPod(Conn("10.3.0.2")) != nullptr; }, 20s));
  EXPECT_TRUE((*c)->GetPod(Conn("10.3.0.1")));
  (*c)->Stop();
}

TEST(WatchServerTest, RequestsCarryTheSelectorsAndNamespace) {
  FakeServer api;
  api.Put("nodes", ReadTestdata("node.json"));
  Harness s(api);
  ExtractionRules rules{.node_uid = true, .cluster_uid = true};
  rules.labels = {{.key = "team", .from = "deployment"}};
  Result<std::shared_ptr<WatchClient>> c = s.Make(
      rules, true, 10s,
      {.node = "worker-3", .namespace_name = "shop", .labels = {{.key = "app", .value = "web", .op = "="}}});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Start());
  ASSERT_TRUE(WaitUntil([&] { return (*c)->GetNode("worker-3") != nullptr; }));
  EXPECT_EQ((*c)->GetNode("worker-3")->node_uid, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  ASSERT_TRUE(WaitUntil([&] {
    int lists = 0;
    for (const std::string& r : api.Requests()) lists += r.find("watch") == std::string::npos ? 1 : 0;
    return lists >= 5;
  }));
  std::string all;
  for (const std::string& r : api.Requests()) all += r + "\n";
  EXPECT_NE(all.find("/api/v1/namespaces/shop/pods?labelSelector=app%3Dweb&fieldSelector=spec.nodeName%3Dworker-3"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("/api/v1/nodes?fieldSelector=metadata.name%3Dworker-3"), std::string::npos) << all;
  EXPECT_NE(all.find("/api/v1/namespaces?fieldSelector=metadata.name%3Dkube-system"), std::string::npos) << all;
  EXPECT_NE(all.find("/apis/apps/v1/namespaces/shop/replicasets?"), std::string::npos) << all;
  EXPECT_NE(all.find("/apis/apps/v1/namespaces/shop/deployments?"), std::string::npos) << all;
  (*c)->Stop();
}

// A log core that holds the pod informer's task inside the pod transform
// (which logs while it builds a record) until the test has let go of the
// client: whatever reference the transform holds is then the last one.
class HoldInTransformCore final : public Core {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const Entry& e, const Fields&) override {
    if (e.message != "used heuristics for deployment name" || held.exchange(true)) return;
    inside.count_down();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && !(released.load() && held_client.use_count() <= 1)) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::weak_ptr<WatchClient> held_client;
  std::atomic<bool> held{false}, released{false};
  std::latch inside{1};
};

// The last reference to the client must never go on one of its own tasks:
// its release there joined that task from itself and aborted the process.
TEST(WatchServerTest, ClientReleasedWhileItsPodTransformRuns) {
  FakeServer api;
  for (int i = 0; i < 3; ++i) api.Put("pods", PodFixture({.name = "web-" + std::to_string(i)}));
  Harness s(api);
  auto core = std::make_shared<HoldInTransformCore>();
  s.set.logger = Logger(core);
  const long baseline = core.use_count();
  // The deployment name alone makes no replica-set informer: the name comes
  // from the heuristics, which log while the transform builds the record.
  Result<std::shared_ptr<WatchClient>> c = s.Make({.deployment_name = true});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::shared_ptr<WatchClient> client = std::move(*c);
  core->held_client = client;
  ASSERT_FALSE(client->Start());
  core->inside.wait();
  core->released = true;
  client.reset();
  // The client, its tasks and the loggers they held are all gone.
  EXPECT_TRUE(core->held_client.expired());
  EXPECT_TRUE(WaitUntil([&] { return core.use_count() == baseline; }));
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor::kube
