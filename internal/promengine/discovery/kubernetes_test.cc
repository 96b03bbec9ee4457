/*
 * Runs Kubernetes discovery against a fake API server and checks the target groups that come out.
 * Most tests put JSON objects into the server, start a discoverer through MustKube inside a
 * KubeRun, and poll with WaitGroup until the group of one source reaches an expected state. The
 * discoverer runs on a thread of its own and shares only KubeRun's locked map with the test, so a
 * change on the server is followed by a wait, not by a direct check. The server is declared before
 * the KubeRun that uses it, so that the discoverer has stopped before the server goes away. The
 * last tests instead cover configurations that NewKubernetes refuses and the path through Manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/discovery/testing/metrics.h"

namespace quarnel::promengine::discovery {
namespace {

using namespace std::chrono_literals;
using labels::Labels;
namespace k8stest = k8sclient::k8stest;

// Runs a Kubernetes discoverer and keeps the last group of every source.
class KubeRun {
 public:
  // The thread starts in the constructor body, when the mutex and the map already exist, because
  // the callback may use them at once. It captures this, so the object must stay where it is until
  // the destructor has joined the thread.
  explicit KubeRun(std::unique_ptr<Discoverer> d) : d_(std::move(d)) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      d_->Run(ctx, [this](Groups gs) {
        std::lock_guard lock(mu_);
        // A later group replaces the earlier one of its source and nothing is ever erased. A
        // deleted object therefore stays visible as a group without targets, which is what the
        // delete checks wait for.
        for (TargetGroup& g : gs) groups_[g.source] = std::move(g);
      });
    });
  }
  // Cancelling must come before the join: Run goes on until its context ends, and the join would
  // wait for it forever. After the join no callback can touch the map while the members are
  // destroyed.
  ~KubeRun() {
    cancel_();
    thread_.join();
  }
  // Returns a copy, so the caller can examine the group without the lock while new ones arrive. A
  // source not seen so far gives nullopt, which differs from a known source whose targets are
  // gone.
  std::optional<TargetGroup> Group(const std::string& source) {
    std::lock_guard lock(mu_);
    auto it = groups_.find(source);
    if (it == groups_.end()) return std::nullopt;
    return it->second;
  }
  // The names come in the sorted order of the map, so tests can compare the whole list, for
  // example pod/own/c before pod/shop/a, whatever order the groups arrived in.
  std::vector<std::string> Sources() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [s, g] : groups_) out.push_back(s);
    return out;
  }
  // Waits until the group of source satisfies pred.
  template <typename Pred>
  std::optional<TargetGroup> WaitGroup(const std::string& source, Pred pred) {
    // Polls every 10ms for up to 20s and returns nullopt on timeout. Only the latest group is
    // seen, so pred must describe a state that lasts: one that is replaced between two polls is
    // missed. pred runs on a copy, outside the lock.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto g = Group(source); g && pred(*g)) return g;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<Discoverer> d_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::map<std::string, TargetGroup> groups_;
  std::thread thread_;
};

// Builds the discoverer with a client for the fake server and a minimum backoff of 50ms, so that
// retries fit in the time the tests wait. A failure is thrown, since a helper that returns a value
// cannot use ASSERT macros; gtest reports the exception as a failure of the test.
std::unique_ptr<Discoverer> MustKube(const k8stest::FakeServer& api, config::KubernetesSDConfig cfg,
                                     std::string own_namespace = "") {
  Result<std::unique_ptr<Discoverer>> d = NewKubernetes(
      cfg, {.client = k8stest::MustClient(api.Config()), .own_namespace = own_namespace, .min_backoff = 50ms});
  if (!d.ok()) throw std::runtime_error(d.error().Message());
  return std::move(*d);
}

// Keeps the order of the targets, so comparing the result with a list checks order and count as
// well as the addresses.
std::vector<std::string> KubeAddresses(const TargetGroup& g) {
  std::vector<std::string> out;
  for (const Labels& t : g.targets) out.emplace_back(t.Get(labels::kAddressLabel));
  return out;
}

TEST(KubernetesDiscoveryTest, PodTargetsAndLabels) {
  k8stest::FakeServer api;
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-0"}));
  KubeRun run(MustKube(api, {.role = "pod"}));
  auto g = run.WaitGroup("pod/shop/web-0", [](const TargetGroup& g) { return !g.targets.empty(); });
  ASSERT_TRUE(g);
  struct Want {
    std::string name, value;
  };
  for (const Want& w : std::vector<Want>{
           {"__meta_kubernetes_namespace", "shop"},
           {"__meta_kubernetes_pod_name", "web-0"},
           {"__meta_kubernetes_pod_ip", "10.244.3.17"},
           {"__meta_kubernetes_pod_node_name", "worker-3"},
           {"__meta_kubernetes_pod_host_ip", "172.18.0.5"},
           {"__meta_kubernetes_pod_phase", "Running"},
           {"__meta_kubernetes_pod_ready", "true"},
           {"__meta_kubernetes_pod_controller_kind", "ReplicaSet"},
           {"__meta_kubernetes_pod_controller_name", "checkout-7d9f8b6c5d"},
           {"__meta_kubernetes_pod_label_tier", "backend"},
           {"__meta_kubernetes_pod_labelpresent_tier", "true"},
           {"__meta_kubernetes_pod_label_app_kubernetes_io_name", "checkout"},
           {"__meta_kubernetes_pod_annotation_prometheus_io_port", "9090"},
           {"__meta_kubernetes_pod_annotationpresent_prometheus_io_scrape", "true"},
       }) {
    EXPECT_EQ(g->labels.Get(w.name), w.value) << w.name;
  }
  EXPECT_FALSE(g->labels.Get("__meta_kubernetes_pod_uid").empty());  // the server's
  // One target per container port; a container without ports at the pod IP.
  ASSERT_EQ(KubeAddresses(*g), (std::vector<std::string>{"10.244.3.17:8080", "10.244.3.17"}));
  // The assertion above has fixed the number of targets at two, so indexing is in range here. The
  // reference points into g and must not be used once g is assigned again below.
  const Labels& port = g->targets[0];
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_name"), "checkout");
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_image"), "registry.example.com/shop/checkout:2.14.1");
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_port_name"), "http");
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_port_number"), "8080");
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_port_protocol"), "TCP");
  EXPECT_EQ(port.Get("__meta_kubernetes_pod_container_init"), "false");
  EXPECT_EQ(g->targets[1].Get("__meta_kubernetes_pod_container_name"), "istio-proxy");
  EXPECT_EQ(g->targets[1].Get("__meta_kubernetes_pod_container_port_number"), "");

  // Update: the group is replaced; an IPv6 address is bracketed.
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-0", .ip = "fd00::7"}));
  // The old group already has targets, so the predicate has to name the new address. Waiting for
  // any non-empty group would return the old one at once.
  g = run.WaitGroup("pod/shop/web-0", [](const TargetGroup& g) {
    return !g.targets.empty() && g.targets[0].Get(labels::kAddressLabel) == "[fd00::7]:8080";
  });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_pod_ip"), "fd00::7");

  // Not ready, no address yet: the group stays, without targets.
  auto pending = nlohmann::json::parse(k8stest::PodFixture({.ns = "shop", .name = "web-1"}));
  pending["status"].erase("podIP");
  pending["status"]["phase"] = "Pending";
  // The position relies on the order of conditions in the fixture: this entry has to be the one
  // that the pod_ready label checked below is taken from.
  pending["status"]["conditions"][2]["status"] = "False";
  api.Put("pods", pending.dump());
  // Any group will do, as web-1 is new to this run and no older group can be mistaken for it.
  g = run.WaitGroup("pod/shop/web-1", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->targets.empty());
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_pod_phase"), "Pending");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_pod_ready"), "false");

  // Delete, seen as an event or found by a relist: the group is emptied.
  ASSERT_TRUE(api.Delete("pods", "shop", "web-0"));
  EXPECT_TRUE(run.WaitGroup("pod/shop/web-0", [](const TargetGroup& g) { return g.targets.empty(); }));
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-2"}));
  // The pod has to be seen before it is removed. If it vanished before the first group was sent,
  // there might never be a group for this source and the next wait could only time out.
  ASSERT_TRUE(run.WaitGroup("pod/shop/web-2", [](const TargetGroup& g) { return !g.targets.empty(); }));
  ASSERT_TRUE(api.DeleteSilently("pods", "shop", "web-2"));
  EXPECT_TRUE(run.WaitGroup("pod/shop/web-2", [](const TargetGroup& g) { return g.targets.empty(); }));
}

// Checks the counters step by step. The discoverer is made directly and not by MustKube because it
// needs a Metrics object that the test can read, and it uses a shorter backoff to get past the
// refused lists quickly.
TEST(KubernetesDiscoveryTest, EventsAndFailedRequestsAreCounted) {
  k8stest::FakeServer api;
  // The first two lists fail; the informer tries again.
  std::atomic<int> refuse = 2;
  api.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    // Returning false leaves the request to the server. Watches are let through, so only lists use
    // up the counter: the first takes refuse from 2 to 1, the second from 1 to 0, and the third is
    // answered normally.
    if (r.raw_query.find("watch=") != std::string::npos || refuse <= 0) return false;
    --refuse;
    w.WriteHeader(500);
    (void)w.Write(std::string_view(R"({"kind":"Status","status":"Failure","code":500})"));
    return true;
  });
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-0"}));
  auto metrics = std::make_shared<Metrics>();
  Result<std::unique_ptr<Discoverer>> d = NewKubernetes(
      {.role = "pod"}, {.client = k8stest::MustClient(api.Config()), .min_backoff = 20ms, .metrics = metrics});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  KubeRun run(std::move(*d));
  auto events = [&](const char* role, const char* event) {
    // The dereference needs the series to exist already, even for a role that has had no events,
    // as the node and service checks at the end rely on.
    return *sdtest::SampleValue(*metrics, "prometheus_sd_kubernetes_events_total", {{"role", role}, {"event", event}});
  };
  ASSERT_TRUE(run.WaitGroup("pod/shop/web-0", [](const TargetGroup& g) { return !g.targets.empty(); }));
  // The group can only come from a list that succeeded, so by now both refused lists lie in the
  // past and the count is exactly 2.
  EXPECT_EQ(sdtest::SampleValue(*metrics, "prometheus_sd_kubernetes_failures_total"), 2);
  EXPECT_EQ(events("pod", "add"), 1);

  // The same namespace and name make this an update and not a second add. Each step waits for its
  // own counter before the next change is made, so that the changes are observed one at a time.
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-0", .ip = "10.0.0.9"}));
  ASSERT_TRUE(sdtest::EventuallyTrue([&] { return events("pod", "update") == 1; }));
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-1"}));
  // Two adds in total: web-0 from the initial list and web-1 now. The wait is for the exact value,
  // so counting an event twice would fail too.
  ASSERT_TRUE(sdtest::EventuallyTrue([&] { return events("pod", "add") == 2; }));
  ASSERT_TRUE(api.Delete("pods", "shop", "web-0"));
  ASSERT_TRUE(sdtest::EventuallyTrue([&] { return events("pod", "delete") == 1; }));
  // Only the role watched has events.
  EXPECT_EQ(events("node", "add"), 0);
  EXPECT_EQ(events("service", "update"), 0);
  // Still the two refused lists: the changes made since then have caused no further failures.
  EXPECT_EQ(sdtest::SampleValue(*metrics, "prometheus_sd_kubernetes_failures_total"), 2);
}

TEST(KubernetesDiscoveryTest, NamespacesAndSelectors) {
  k8stest::FakeServer api;
  // Only a and c may be found. The pod b is in a wanted namespace but has the wrong tier, and d
  // has the right tier but is in a namespace that is not asked for.
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "a", .tier = "front"}));
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "b", .tier = "back"}));
  api.Put("pods", k8stest::PodFixture({.ns = "own", .name = "c", .tier = "front"}));
  api.Put("pods", k8stest::PodFixture({.ns = "elsewhere", .name = "d", .tier = "front"}));
  config::KubernetesSDConfig cfg{.role = "pod",
                                 .namespaces = {.own_namespace = true, .names = {"shop"}},
                                 .selectors = {{.role = "node", .label = "tier=back"},  // another role's: ignored
                                               {.role = "pod", .label = "tier=front"}}};
  {
    // The third argument supplies the name that own_namespace stands for, so the namespaces
    // searched are own and shop. The block ends this run before the requests are examined.
    KubeRun run(MustKube(api, cfg, "own"));
    ASSERT_TRUE(run.WaitGroup("pod/shop/a", [](const TargetGroup&) { return true; }));
    ASSERT_TRUE(run.WaitGroup("pod/own/c", [](const TargetGroup&) { return true; }));
    // The absence of b and d cannot be waited for, so this leaves unwanted groups some time to
    // show up before the list is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.Sources(), (std::vector<std::string>{"pod/own/c", "pod/shop/a"}));
  }
  bool scoped = false;
  // This has to run before the second discoverer below, which has no namespaces and so makes the
  // cluster-wide requests that are forbidden here. A namespaced path such as
  // /api/v1/namespaces/shop/pods does not contain /api/v1/pods, so the first check does not match
  // it.
  for (const std::string& r : api.Requests()) {
    EXPECT_EQ(r.find("/api/v1/pods"), std::string::npos) << "a cluster-wide request: " << r;
    // A result of 0 from find means that the request begins with this path. The equals sign of the
    // selector is percent-encoded as %3D in the query. Finding it shows that the server was asked
    // to do the filtering.
    if (r.find("/api/v1/namespaces/shop/pods?") == 0 && r.find("labelSelector=tier%3Dfront") != std::string::npos)
      scoped = true;
  }
  EXPECT_TRUE(scoped);

  // A field selector, all namespaces.
  KubeRun all(MustKube(api, {.role = "pod", .selectors = {{.role = "pod", .field = "metadata.name=d"}}}));
  ASSERT_TRUE(all.WaitGroup("pod/elsewhere/d", [](const TargetGroup&) { return true; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(all.Sources(), std::vector<std::string>{"pod/elsewhere/d"});
}

TEST(KubernetesDiscoveryTest, NodeTargets) {
  k8stest::FakeServer api;
  api.Put("nodes", k8stest::ReadTestdata("node.json"));
  // Variants of the fixture node under other names. The name has to change, since an object put
  // under the same name would replace worker-3.
  auto bare = nlohmann::json::parse(k8stest::ReadTestdata("node.json"));
  bare["metadata"]["name"] = "bare";
  bare["status"].erase("addresses");
  bare["status"].erase("daemonEndpoints");
  api.Put("nodes", bare.dump());
  // Copied from bare, so it has no daemonEndpoints either, which is why the port expected for it
  // below has to come from the default.
  auto dns = bare;
  dns["metadata"]["name"] = "dns";
  // The JSON library turns a list of pairs that begin with strings into an object, so this is an
  // array of two address objects. Hostname is put first on purpose, so that taking the first entry
  // would give the wrong result.
  dns["status"]["addresses"] = {{{"type", "Hostname"}, {"address", "dns-host"}},
                                {{"type", "ExternalIP"}, {"address", "203.0.113.9"}}};
  api.Put("nodes", dns.dump());
  // Namespaces do not apply to nodes.
  KubeRun run(MustKube(api, {.role = "node", .namespaces = {.names = {"shop"}}}));
  auto g = run.WaitGroup("node/worker-3", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_node_name"), "worker-3");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_namespace"), "");
  ASSERT_EQ(KubeAddresses(*g), std::vector<std::string>{"172.18.0.5:10250"});
  EXPECT_EQ(g->targets[0].Get("instance"), "worker-3");
  EXPECT_EQ(g->targets[0].Get("__meta_kubernetes_node_address_InternalIP"), "172.18.0.5");
  EXPECT_EQ(g->targets[0].Get("__meta_kubernetes_node_address_Hostname"), "worker-3");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_node_label_kubernetes_io_hostname"), "worker-3");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_node_labelpresent_kubernetes_io_hostname"), "true");

  // A node without any address still has a group, only with no targets, as the pod without an IP
  // does.
  auto b = run.WaitGroup("node/bare", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->targets.empty());
  auto d = run.WaitGroup("node/dns", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(d);
  // ExternalIP is preferred over Hostname whatever the order; the default kubelet port.
  EXPECT_EQ(KubeAddresses(*d), std::vector<std::string>{"203.0.113.9:10250"});
}

// One server holds objects of several kinds, and each case watches a single role and compares one
// source. The service ext leaves out the name and protocol of its port, and the endpoints object
// has one ready and one not-ready address, to cover these variants.
TEST(KubernetesDiscoveryTest, ServiceAndEndpointRoles) {
  k8stest::FakeServer api;
  api.Put("services", R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}},
    "spec": {"type": "ClusterIP", "clusterIP": "10.96.0.12",
             "ports": [{"name": "http", "port": 80, "protocol": "TCP"}, {"name": "dns", "port": 53, "protocol": "UDP"}]}})");
  api.Put("services", R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "ext", "namespace": "shop"},
    "spec": {"type": "ExternalName", "externalName": "db.example.com", "ports": [{"port": 5432}]}})");
  api.Put("endpoints", R"({"apiVersion": "v1", "kind": "Endpoints",
    "metadata": {"name": "web", "namespace": "shop"},
    "subsets": [{"addresses": [{"ip": "10.244.1.5", "nodeName": "worker-1",
                                "targetRef": {"kind": "Pod", "name": "web-0", "namespace": "shop"}}],
                 "notReadyAddresses": [{"ip": "10.244.2.6", "hostname": "web-1"}],
                 "ports": [{"name": "http", "port": 8080, "protocol": "TCP"}]}]})");
  api.Put("discovery.k8s.io/endpointslices", R"({"apiVersion": "discovery.k8s.io/v1", "kind": "EndpointSlice",
    "metadata": {"name": "web-abc", "namespace": "shop", "labels": {"kubernetes.io/service-name": "web"}},
    "addressType": "IPv6",
    "endpoints": [{"addresses": ["fd00::5"], "conditions": {"ready": true, "serving": true, "terminating": false},
                   "nodeName": "worker-2", "zone": "eu-1a", "targetRef": {"kind": "Pod", "name": "web-2"}}],
    "ports": [{"name": "http", "port": 8080, "protocol": "TCP", "appProtocol": "http"}]})");

  struct Case {
    std::string role, source;
    std::vector<std::string> addresses;
    // Label names with their expected values, for the group itself and for its first and last
    // target. An empty list checks nothing. With a single target, first and last are the same one.
    std::vector<std::pair<std::string, std::string>> group, first_target, last_target;
  };
  // A service gives one target per port, addressed by name and namespace, as in web.shop.svc:80.
  // Endpoints give one per address and port with the ready addresses first, so the first target of
  // shop/web is ready and the last is not.
  std::vector<Case> cases = {
      {"service",
       "service/shop/web",
       {"web.shop.svc:80", "web.shop.svc:53"},
       {{"__meta_kubernetes_service_name", "web"},
        {"__meta_kubernetes_service_type", "ClusterIP"},
        {"__meta_kubernetes_service_cluster_ip", "10.96.0.12"},
        {"__meta_kubernetes_service_label_app", "web"}},
       {{"__meta_kubernetes_service_port_name", "http"}, {"__meta_kubernetes_service_port_number", "80"}},
       {{"__meta_kubernetes_service_port_protocol", "UDP"}}},
      {"service",
       "service/shop/ext",
       {"ext.shop.svc:5432"},
       {{"__meta_kubernetes_service_external_name", "db.example.com"}, {"__meta_kubernetes_service_cluster_ip", ""}},
       {{"__meta_kubernetes_service_port_protocol", "TCP"}},
       {}},
      {"endpoints",
       "endpoints/shop/web",
       {"10.244.1.5:8080", "10.244.2.6:8080"},
       {{"__meta_kubernetes_endpoints_name", "web"}, {"__meta_kubernetes_namespace", "shop"}},
       {{"__meta_kubernetes_endpoint_ready", "true"},
        {"__meta_kubernetes_endpoint_node_name", "worker-1"},
        {"__meta_kubernetes_endpoint_port_name", "http"},
        {"__meta_kubernetes_endpoint_address_target_kind", "Pod"},
        {"__meta_kubernetes_endpoint_address_target_name", "web-0"}},
       {{"__meta_kubernetes_endpoint_ready", "false"}, {"__meta_kubernetes_endpoint_hostname", "web-1"}}},
      {"endpointslice",
       "endpointslice/shop/web-abc",
       {"[fd00::5]:8080"},
       {{"__meta_kubernetes_endpointslice_name", "web-abc"},
        {"__meta_kubernetes_endpointslice_address_type", "IPv6"},
        {"__meta_kubernetes_endpointslice_label_kubernetes_io_service_name", "web"}},
       {{"__meta_kubernetes_endpointslice_port", "8080"},
        {"__meta_kubernetes_endpointslice_port_app_protocol", "http"},
        {"__meta_kubernetes_endpointslice_endpoint_conditions_ready", "true"},
        {"__meta_kubernetes_endpointslice_endpoint_conditions_terminating", "false"},
        {"__meta_kubernetes_endpointslice_endpoint_node_name", "worker-2"},
        {"__meta_kubernetes_endpointslice_endpoint_zone", "eu-1a"},
        {"__meta_kubernetes_endpointslice_address_target_name", "web-2"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    KubeRun run(MustKube(api, {.role = c.role}));
    auto g = run.WaitGroup(c.source, [](const TargetGroup&) { return true; });
    ASSERT_TRUE(g);
    EXPECT_EQ(KubeAddresses(*g), c.addresses);
    // front and back below are undefined on an empty vector, so this has to stop the test first.
    ASSERT_FALSE(g->targets.empty());
    for (const auto& [n, v] : c.group) EXPECT_EQ(g->labels.Get(n), v) << n;
    for (const auto& [n, v] : c.first_target) EXPECT_EQ(g->targets.front().Get(n), v) << n;
    for (const auto& [n, v] : c.last_target) EXPECT_EQ(g->targets.back().Get(n), v) << n;
  }
  // A slice that loses its endpoints keeps its group, emptied.
  KubeRun run(MustKube(api, {.role = "endpointslice"}));
  // Waits for the full group first. Otherwise the emptied one could be the first group of this
  // run, and the change from full to empty would not be tested.
  ASSERT_TRUE(run.WaitGroup("endpointslice/shop/web-abc", [](const TargetGroup& g) { return !g.targets.empty(); }));
  api.Put("discovery.k8s.io/endpointslices", R"({"apiVersion": "discovery.k8s.io/v1", "kind": "EndpointSlice",
    "metadata": {"name": "web-abc", "namespace": "shop"}, "addressType": "IPv6", "endpoints": null, "ports": null})");
  EXPECT_TRUE(run.WaitGroup("endpointslice/shop/web-abc", [](const TargetGroup& g) { return g.targets.empty(); }));
}

// The pod fixture with a second port on its first container, and a service
// and endpoints object and slice of the same name pointing at it.
void PutJoinedObjects(k8stest::FakeServer& api, const std::string& tier = "backend",
                      const std::string& service_app = "web") {
  // The fixture's own first port stays at index 0 and 9090 is appended. No endpoints object names
  // 9090, so it can only become a target through the pod.
  auto pod = nlohmann::json::parse(k8stest::PodFixture({.ns = "shop", .name = "web-0", .tier = tier}));
  pod["spec"]["containers"][0]["ports"].push_back({{"name", "metrics"}, {"containerPort", 9090}});
  api.Put("pods", pod.dump());
  // service_app is pasted into the JSON text as it is, so it must not contain quotes or
  // backslashes. Calling the function again with other values replaces the pod and the service,
  // since their names stay the same.
  api.Put("services", R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": ")" +
                          service_app + R"("}},
    "spec": {"type": "ClusterIP", "clusterIP": "10.96.0.12", "ports": [{"name": "http", "port": 80}]}})");
}

void PutJoiningObjects(k8stest::FakeServer& api) {
  api.Put("endpoints", R"({"apiVersion": "v1", "kind": "Endpoints",
    "metadata": {"name": "web", "namespace": "shop"},
    "subsets": [{"addresses": [{"ip": "10.244.3.17", "targetRef": {"kind": "Pod", "name": "web-0", "namespace": "shop"}}],
                 "notReadyAddresses": [{"ip": "10.244.9.9"}],
                 "ports": [{"name": "http", "port": 8080, "protocol": "TCP"}]}]})");
  api.Put("discovery.k8s.io/endpointslices", R"({"apiVersion": "discovery.k8s.io/v1", "kind": "EndpointSlice",
    "metadata": {"name": "web-abc", "namespace": "shop", "labels": {"kubernetes.io/service-name": "web"}},
    "addressType": "IPv4",
    "endpoints": [{"addresses": ["10.244.3.17"], "conditions": {"ready": true},
                   "targetRef": {"kind": "Pod", "name": "web-0", "namespace": "shop"}}],
    "ports": [{"name": "http", "port": 8080, "protocol": "TCP"}]})");
}

// Returns the first match, or null if there is none. The pointer leads into g, so it is valid only
// as long as that group exists and is not assigned again.
const Labels* KubeTargetAt(const TargetGroup& g, std::string_view address) {
  for (const Labels& t : g.targets) {
    if (t.Get(labels::kAddressLabel) == address) return &t;
  }
  return nullptr;
}

// Endpoints and slices take the labels of their service and of the pods
// their addresses are; pod ports no endpoint names are targets too; both
// follow changes of the pod and the service.
TEST(KubernetesDiscoveryTest, EndpointsJoinPodsAndServices) {
  struct Case {
    std::string role, source, own_label;  // own_label: a label only targets from the object itself carry
    std::vector<std::string> addresses;
  };
  // The order counts, as the lists are compared whole: first the targets of the object itself,
  // then the pod's extra port 9090.
  const Case cases[] = {
      {"endpoints",
       "endpoints/shop/web",
       "__meta_kubernetes_endpoint_port_name",
       {"10.244.3.17:8080", "10.244.9.9:8080", "10.244.3.17:9090"}},
      {"endpointslice",
       "endpointslice/shop/web-abc",
       "__meta_kubernetes_endpointslice_port_name",
       {"10.244.3.17:8080", "10.244.3.17:9090"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    k8stest::FakeServer api;
    PutJoinedObjects(api);
    PutJoiningObjects(api);
    KubeRun run(MustKube(api, {.role = c.role}));
    // Waits for the complete list and not just for some targets, because a group without the pod's
    // port 9090 would be too early for the checks below. On a timeout the message prints the last
    // addresses seen.
    auto g = run.WaitGroup(c.source, [&](const TargetGroup& g) { return KubeAddresses(g) == c.addresses; });
    ASSERT_TRUE(g) << (run.Group(c.source) ? ::testing::PrintToString(KubeAddresses(*run.Group(c.source))) : "none");
    EXPECT_EQ(g->labels.Get("__meta_kubernetes_service_name"), "web");
    EXPECT_EQ(g->labels.Get("__meta_kubernetes_service_label_app"), "web");
    EXPECT_EQ(g->labels.Get("__meta_kubernetes_service_labelpresent_app"), "true");

    const Labels* bound = KubeTargetAt(*g, "10.244.3.17:8080");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Get(c.own_label), "http");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_name"), "web-0");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_ip"), "10.244.3.17");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_node_name"), "worker-3");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_ready"), "true");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_label_tier"), "backend");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_container_name"), "checkout");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_container_port_name"), "http");
    EXPECT_EQ(bound->Get("__meta_kubernetes_pod_container_port_number"), "8080");

    // The pod's port that no endpoint names; the port-less container gives none.
    const Labels* extra = KubeTargetAt(*g, "10.244.3.17:9090");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->Get(c.own_label), "");
    EXPECT_EQ(extra->Get("__meta_kubernetes_pod_name"), "web-0");
    EXPECT_EQ(extra->Get("__meta_kubernetes_pod_container_port_name"), "metrics");
    EXPECT_EQ(extra->Get("__meta_kubernetes_pod_container_port_protocol"), "TCP");

    // An address of no pod takes no pod labels.
    if (const Labels* bare = KubeTargetAt(*g, "10.244.9.9:8080")) {
      EXPECT_EQ(bare->Get("__meta_kubernetes_pod_name"), "");
      EXPECT_EQ(bare->Get("__meta_kubernetes_endpoint_ready"), "false");
    }

    // The pod and the service change: the object's group is sent again.
    PutJoinedObjects(api, "frontend", "shop");
    // Both changes must be present in the same group. They are two separate updates, so a group
    // with only one of them may come first. Assigning g also ends the use of the pointers bound
    // and extra.
    g = run.WaitGroup(c.source, [](const TargetGroup& g) {
      const Labels* t = KubeTargetAt(g, "10.244.3.17:8080");
      return t != nullptr && t->Get("__meta_kubernetes_pod_label_tier") == "frontend" &&
             g.labels.Get("__meta_kubernetes_service_label_app") == "shop";
    });
    EXPECT_TRUE(g);
    // The pod goes: its labels and its extra port go with it.
    ASSERT_TRUE(api.Delete("pods", "shop", "web-0"));
    g = run.WaitGroup(c.source, [](const TargetGroup& g) { return KubeTargetAt(g, "10.244.3.17:9090") == nullptr; });
    ASSERT_TRUE(g);
    // This address comes from the endpoints object or slice itself, which has not changed, so the
    // target remains and loses only what the pod had added.
    ASSERT_TRUE(KubeTargetAt(*g, "10.244.3.17:8080"));
    EXPECT_EQ(KubeTargetAt(*g, "10.244.3.17:8080")->Get("__meta_kubernetes_pod_name"), "");
  }

  // The pod role's selector applies to the pods endpoints are joined with.
  k8stest::FakeServer api;
  PutJoinedObjects(api);
  PutJoiningObjects(api);
  // The pod has the tier backend, so this selector matches no pod. The targets should then look as
  // if the pod did not exist: two addresses, no port 9090 and no pod labels.
  KubeRun run(MustKube(api, {.role = "endpoints", .selectors = {{.role = "pod", .label = "tier=other"}}}));
  auto g = run.WaitGroup("endpoints/shop/web",
                         [](const TargetGroup& g) { return g.labels.Get("__meta_kubernetes_service_name") == "web"; });
  ASSERT_TRUE(g);
  EXPECT_EQ(KubeAddresses(*g), (std::vector<std::string>{"10.244.3.17:8080", "10.244.9.9:8080"}));
  EXPECT_EQ(g->targets[0].Get("__meta_kubernetes_pod_name"), "");
  bool selected = false;
  for (const std::string& r : api.Requests()) {
    // No namespaces are configured, so the pods are requested cluster-wide. The selector in the
    // query shows that the pod informer used for the join sends it to the server.
    if (r.starts_with("/api/v1/pods?") && r.find("labelSelector=tier%3Dother") != std::string::npos) selected = true;
  }
  EXPECT_TRUE(selected);
}

// attach_metadata.node: pod, endpoints and slice targets carry their node's
// labels, and follow the node's changes; without it they carry none.
TEST(KubernetesDiscoveryTest, AttachNodeMetadata) {
  struct Case {
    std::string role, source;
    bool attach;
  };
  // The second case is the counterpart with the option off; the others differ in where the node's
  // labels are expected.
  const Case cases[] = {
      {"pod", "pod/shop/web-0", true},
      {"pod", "pod/shop/web-0", false},
      {"endpoints", "endpoints/shop/web", true},
      {"endpointslice", "endpointslice/shop/web-abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + (c.attach ? " attached" : ""));
    k8stest::FakeServer api;
    api.Put("nodes", k8stest::ReadTestdata("node.json"));
    PutJoinedObjects(api);
    PutJoiningObjects(api);
    KubeRun run(MustKube(api, {.role = c.role, .attach_metadata = {.node = c.attach}}));
    auto g = run.WaitGroup(c.source, [](const TargetGroup& g) { return !g.targets.empty(); });
    ASSERT_TRUE(g);
    // The node's labels, on the group for pods and on each pod-backed target otherwise.
    auto node_label = [&](const TargetGroup& g, std::string_view name) {
      if (c.role == "pod") return std::string(g.labels.Get(name));
      const Labels* t = KubeTargetAt(g, "10.244.3.17:8080");
      return t ? std::string(t->Get(name)) : std::string("no target");
    };
    if (!c.attach) {
      // Gives unwanted labels and requests some time to appear, as their absence cannot be waited
      // for. Without the option the nodes must not even be requested, which would otherwise cost
      // an extra watch.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(node_label(*run.Group(c.source), "__meta_kubernetes_node_name"), "");
      const std::vector<std::string> requests = api.Requests();
      EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                               [](const std::string& r) { return r.find("/nodes") != std::string::npos; }));
      continue;
    }
    // The first group with targets may have been sent before the node was known, so this waits
    // again, now for the node's labels.
    g = run.WaitGroup(c.source,
                      [&](const TargetGroup& g) { return node_label(g, "__meta_kubernetes_node_name") == "worker-3"; });
    ASSERT_TRUE(g);
    // Characters that are not allowed in a label name become underscores:
    // topology.kubernetes.io/zone turns into topology_kubernetes_io_zone.
    EXPECT_EQ(node_label(*g, "__meta_kubernetes_node_label_topology_kubernetes_io_zone"), "eu-west-1b");
    EXPECT_EQ(node_label(*g, "__meta_kubernetes_node_labelpresent_kubernetes_io_os"), "true");
    EXPECT_EQ(node_label(*g, "__meta_kubernetes_node_annotationpresent_node_alpha_kubernetes_io_ttl"), "true");
    if (c.role != "pod") {
      const Labels* extra = KubeTargetAt(*g, "10.244.3.17:9090");
      ASSERT_TRUE(extra);
      EXPECT_EQ(extra->Get("__meta_kubernetes_node_name"), "worker-3");
    }
    auto node = nlohmann::json::parse(k8stest::ReadTestdata("node.json"));
    // Only the node changes here, so a group with the new zone shows that a node event alone
    // causes the groups depending on it to be sent again.
    node["metadata"]["labels"]["topology.kubernetes.io/zone"] = "eu-west-1c";
    api.Put("nodes", node.dump());
    EXPECT_TRUE(run.WaitGroup(c.source, [&](const TargetGroup& g) {
      return node_label(g, "__meta_kubernetes_node_label_topology_kubernetes_io_zone") == "eu-west-1c";
    }));
  }
}

TEST(KubernetesDiscoveryTest, IngressTargets) {
  k8stest::FakeServer api;
  // Has both ways of naming a class, to show that ingressClassName wins over the annotation. The
  // rules cover a path, an entry without a path, a host with two labels before the TLS domain, and
  // a rule without any http part.
  api.Put("networking.k8s.io/ingresses", R"({"apiVersion": "networking.k8s.io/v1", "kind": "Ingress",
    "metadata": {"name": "shop", "namespace": "shop", "labels": {"team": "web"},
                 "annotations": {"kubernetes.io/ingress.class": "ignored"}},
    "spec": {"ingressClassName": "nginx",
             "tls": [{"hosts": ["*.example.com"], "secretName": "tls"}],
             "rules": [{"host": "shop.example.com",
                        "http": {"paths": [{"path": "/api", "pathType": "Prefix"}, {"pathType": "Prefix"}]}},
                       {"host": "a.b.example.com", "http": {"paths": [{"path": "/"}]}},
                       {"host": "plain.test"}]}})");
  // Has no ingressClassName, so its class must come from the annotation. Its TLS host is an exact
  // name and not a wildcard.
  api.Put("networking.k8s.io/ingresses", R"({"apiVersion": "networking.k8s.io/v1", "kind": "Ingress",
    "metadata": {"name": "old", "namespace": "shop", "annotations": {"kubernetes.io/ingress.class": "traefik"}},
    "spec": {"tls": [{"hosts": ["old.test"]}], "rules": [{"host": "old.test", "http": {"paths": [{"path": "/x"}]}}]}})");
  KubeRun run(MustKube(api, {.role = "ingress"}));
  auto g = run.WaitGroup("ingress/shop/shop", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_namespace"), "shop");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_ingress_name"), "shop");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_ingress_label_team"), "web");
  EXPECT_EQ(g->labels.Get("__meta_kubernetes_ingress_class_name"), "nginx");
  // One string of address, scheme and path per target, so a single comparison covers number, order
  // and content. The wildcard *.example.com makes shop.example.com https, while a.b.example.com
  // stays http.
  std::vector<std::string> got;
  for (const Labels& t : g->targets) {
    got.push_back(std::string(t.Get(labels::kAddressLabel)) + " " +
                  std::string(t.Get("__meta_kubernetes_ingress_scheme")) + " " +
                  std::string(t.Get("__meta_kubernetes_ingress_path")));
  }
  // The wildcard covers one label only; a rule without paths is "/".
  EXPECT_EQ(got, (std::vector<std::string>{"shop.example.com https /api", "shop.example.com https /",
                                           "a.b.example.com http /", "plain.test http /"}));
  auto old = run.WaitGroup("ingress/shop/old", [](const TargetGroup&) { return true; });
  ASSERT_TRUE(old);
  EXPECT_EQ(old->labels.Get("__meta_kubernetes_ingress_class_name"), "traefik");
  ASSERT_EQ(old->targets.size(), 1u);
  EXPECT_EQ(old->targets[0].Get("__meta_kubernetes_ingress_scheme"), "https");
  ASSERT_TRUE(api.Delete("networking.k8s.io/ingresses", "shop", "old"));
  EXPECT_TRUE(run.WaitGroup("ingress/shop/old", [](const TargetGroup& g) { return g.targets.empty(); }));
}

// Calls NewKubernetes without injected dependencies, so that it has to build its client from the
// configuration. The error messages are compared whole, which makes their wording part of what is
// tested.
TEST(KubernetesDiscoveryTest, RefusedConfigurations) {
  struct Case {
    config::KubernetesSDConfig cfg;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.role = "daemonset"}, R"(unsupported Kubernetes role "daemonset")"},
      {{.role = ""}, R"(unsupported Kubernetes role "")"},
      {{.role = "pod", .kubeconfig_file = "/nonexistent/kubeconfig"},
       R"(kubeconfig_file "/nonexistent/kubeconfig" cannot be opened: No such file or directory)"},
  };
  // Basic credentials from files: one that cannot be read, and one whose
  // password is then refused in plain text off loopback.
  fstest::TempDir dir("kubecreds");
  std::ofstream(dir / "password") << "pw\n";
  // An https address on loopback gives no other reason for a refusal, so the error must come from
  // reading the password file.
  config::KubernetesSDConfig missing{.api_server = "https://127.0.0.1:1", .role = "pod"};
  missing.http_client.basic_auth = config::BasicAuth{.username = "u", .password_file = dir / "nothing"};
  // Here the password can be read, so the refusal comes from sending it over http to a host that
  // is not loopback.
  config::KubernetesSDConfig plain{.api_server = "http://192.0.2.1:80", .role = "pod"};
  plain.http_client.basic_auth = config::BasicAuth{.username = "u", .password_file = dir / "password"};
  cases.push_back(
      {missing, "password_file " + Quote(dir / "nothing") + " cannot be opened: No such file or directory"});
  config::KubernetesSDConfig proxied{.role = "pod"};
  proxied.http_client.proxy_url = "http://proxy.example:3128";
  config::KubernetesSDConfig from_env{.role = "node"};
  from_env.http_client.proxy_from_environment = true;
  // The two proxy settings are tried one at a time, as each has to be refused by itself with the
  // same message.
  for (const auto& c : {proxied, from_env}) {
    cases.push_back({c,
                     "Kubernetes discovery connects to the API server directly: proxy_url and "
                     "proxy_from_environment are not supported"});
  }
  config::KubernetesSDConfig oauth{.role = "pod"};
  oauth.http_client.oauth2 = config::OAuth2{.client_id = "id", .token_url = "https://auth.example/token"};
  cases.push_back({oauth,
                   "Kubernetes discovery does not support oauth2: use authorization, bearer_token_file or "
                   "basic_auth"});
  cases.push_back({plain, "refusing to send credentials in plain text to http://192.0.2.1:80"});
  // Outside a cluster the agent's own namespace is unknown.
  if (!std::filesystem::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace")) {
    cases.push_back({{.role = "pod", .namespaces = {.own_namespace = true}},
                     "own_namespace is set but the agent's namespace is not known"});
  }
  for (const Case& c : cases) {
    Result<std::unique_ptr<Discoverer>> d = NewKubernetes(c.cfg);
    EXPECT_EQ(d.ok() ? "" : d.error().Message(), c.want) << c.cfg.role;
  }
}

// No client is injected here: the address, CA file and authorization are in the job's
// configuration, and the Manager has to make a working client from them.
TEST(KubernetesDiscoveryTest, ManagerMakesClientsFromTheJob) {
  k8stest::FakeServer api;
  api.Put("pods", k8stest::PodFixture({.ns = "shop", .name = "web-0"}));
  config::KubernetesSDConfig cfg{.api_server = api.URL(), .role = "pod"};
  cfg.http_client.tls_config.ca_file = api.CAFile();
  cfg.http_client.authorization = config::Authorization{.type = "Bearer", .credentials = config::Secret("test-token")};
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms});
  // Run blocks until the context ends, so it gets a thread of its own. The thread refers to m and
  // must be joined before m is destroyed.
  std::thread run([&m] { m.Run(); });
  ASSERT_FALSE(m.ApplyConfig({{"k8s", Configs{.kubernetes_sd_configs = {cfg}}}}));
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (got.empty() && std::chrono::steady_clock::now() < end) {
    // The short timeout brings the loop back to its deadline check when no update comes. Updates
    // in which the job has no groups yet are skipped, and the loop ends once the pod's group has
    // addresses.
    auto u = m.SyncCh().PopFor(100ms);
    if (!u || u->at("k8s").empty()) continue;
    for (const TargetGroup& g : u->at("k8s")) {
      if (g.source == "pod/shop/web-0") got = KubeAddresses(g);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.244.3.17:8080", "10.244.3.17"}));
  // Ends the context first, since Run returns only then and the join would otherwise never finish.
  cancel();
  run.join();
}

}  // namespace
}  // namespace quarnel::promengine::discovery
