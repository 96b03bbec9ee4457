/*
 * Drives the enrichment of resources with a client that answers from plain maps, so no cluster is
 * needed. Tests fill the client with records, put a peer address into the context, run the
 * processor on a resource and compare the attributes as one text in the order they were written.
 * Pods are found by connection identifier; namespaces, nodes and workloads are then found by the
 * names and uids that the pod or the resource carries. The last test covers starting and stopping.
 * Most tests set rules and client directly on the processor and never call Start.
 */
#include "processor/k8sattributesprocessor/processor.h"

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "processor/k8sattributesprocessor/internal/kube/kubetest.h"

#include "client/client.h"
#include "processor/k8sattributesprocessor/internal/metadata/test_meter.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::k8sattributesprocessor {
namespace {

using kube::WithPeer;

using kube::Conn;

using featuregate::testing::ScopedGate;
using kube::AssociationSource;

// A cache of fixed records.
class FakeClient final : public kube::Client {
 public:
  std::unordered_map<kube::PodIdentifier, std::shared_ptr<const kube::Pod>, kube::PodIdentifierHash> pods;
  // The transparent comparator std::less<> lets Find look up a string_view without building a
  // std::string; with the default comparator that lookup would not compile.
  std::map<std::string, std::shared_ptr<const kube::Namespace>, std::less<>> namespaces;
  std::map<std::string, std::shared_ptr<const kube::Node>, std::less<>> nodes;
  std::map<std::string, std::shared_ptr<const kube::Workload>, std::less<>> deployments, stateful_sets;
  // Start and Stop only count their calls, so a test can tell a client that was never started from
  // one whose start failed.
  int starts = 0, stops = 0;
  // Returned by each Start. Left at its default it reads as false, which means success.
  Error start_error;

  // A miss gives a null shared_ptr of the map's own value type, the same answer as the getters
  // that have no map behind them.
  template <class M>
  static auto Find(const M& m, std::string_view k) -> typename M::mapped_type {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
  // Kinds without a map here answer null, so the processor finds no record of them in these tests.
  std::shared_ptr<const kube::CronJob> GetCronJob(std::string_view) const override { return nullptr; }
  std::shared_ptr<const kube::DaemonSet> GetDaemonSet(std::string_view) const override { return nullptr; }
  std::shared_ptr<const kube::Deployment> GetDeployment(std::string_view uid) const override {
    return Find(deployments, uid);
  }
  std::shared_ptr<const kube::Job> GetJob(std::string_view) const override { return nullptr; }
  std::shared_ptr<const kube::Namespace> GetNamespace(std::string_view n) const override { return Find(namespaces, n); }
  std::shared_ptr<const kube::Node> GetNode(std::string_view n) const override { return Find(nodes, n); }
  // A pod marked ignore is reported as missing. The end check comes first, so the iterator is read
  // only when it points at an entry.
  std::shared_ptr<const kube::Pod> GetPod(const kube::PodIdentifier& id) const override {
    auto it = pods.find(id);
    return it == pods.end() || it->second->ignore ? nullptr : it->second;
  }
  std::shared_ptr<const kube::ReplicaSet> GetReplicaSet(std::string_view) const override { return nullptr; }
  std::shared_ptr<const kube::StatefulSet> GetStatefulSet(std::string_view uid) const override {
    return Find(stateful_sets, uid);
  }
  Error Start() override {
    ++starts;
    return start_error;
  }
  void Stop() override { ++stops; }
};

// The result owns the attributes. Maps taken from Attributes() write through to it, which is how a
// test sees what ProcessResource did to a map it received by value; the resource must therefore
// outlive those maps.
tdata::Owned<tcommon::Resource> Res(const std::vector<std::pair<std::string, std::string>>& kv) {
  tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
  for (const auto& [k, v] : kv) r->Attributes().PutStr(k, v);
  return r;
}

// Keeps the map's own order, so expected texts also pin the order of writes. Types are lost: the
// integer 0 and the string "0" both render as 0.
std::string Render(tcommon::Map m) {
  std::string out;
  for (auto [k, v] : m.All()) out += std::string(k) + "=" + v.AsString() + ";";
  return out;
}

// Each row gives the attributes, peer and associations of one resource, and the identifier text
// and first value they must lead to. An empty association list selects the built-in order.
TEST(ExtractPodIDTest, BuiltInOrderAndAssociations) {
  using Assocs = std::vector<kube::Association>;
  // Two associations of one source each, tried in turn: without a pod uid on the resource the
  // first finds nothing and the peer address decides.
  const Assocs uid_then_conn = {{{AssociationSource{"resource_attribute", "k8s.pod.uid"}}},
                                {{AssociationSource{"connection", ""}}}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string peer;
    Assocs assocs;
    std::string want_text;
    std::string want_value;  // of the first slot
  };
  // The built-in rows remove one candidate at a time: k8s.pod.ip wins over ip, ip over the peer,
  // and the peer over host.name, which counts only when it is an address. All of them give the
  // text "connection". In an association every source must deliver, so the bogus kind leaves the
  // identifier empty although k8s.pod.uid is present.
  const std::vector<Case> cases = {
      {"pod ip first", {{"k8s.pod.ip", "10.0.0.1"}, {"ip", "10.0.0.2"}}, "10.0.0.3:1", {}, "connection", "10.0.0.1"},
      {"then ip", {{"ip", "10.0.0.2"}}, "10.0.0.3:1", {}, "connection", "10.0.0.2"},
      {"then the peer", {{"host.name", "10.0.0.4"}}, "10.0.0.3:1", {}, "connection", "10.0.0.3"},
      {"then host.name as an address", {{"host.name", "10.0.0.4"}}, "", {}, "connection", "10.0.0.4"},
      {"host.name not an address", {{"host.name", "web-0"}}, "", {}, "", ""},
      {"second association matches", {}, "10.0.0.3:1", uid_then_conn, "connection", "10.0.0.3"},
      {"first association matches",
       {{"k8s.pod.uid", "u1"}},
       "10.0.0.3:1",
       uid_then_conn,
       "resource_attribute/k8s.pod.uid",
       "u1"},
      {"host.name association skips names",
       {{"host.name", "web-0"}},
       "",
       {{{AssociationSource{"resource_attribute", "host.name"}}}},
       "",
       ""},
      {"two sources",
       {{"k8s.pod.name", "web-0"}, {"k8s.namespace.name", "shop"}},
       "",
       {{{AssociationSource{"resource_attribute", "k8s.pod.name"},
          AssociationSource{"resource_attribute", "k8s.namespace.name"}}}},
       "resource_attribute/k8s.pod.name+resource_attribute/k8s.namespace.name",
       "web-0"},
      {"unknown kind first leaves the identifier empty",
       {{"k8s.pod.uid", "u1"}},
       "",
       {{{AssociationSource{"bogus", "x"}, AssociationSource{"resource_attribute", "k8s.pod.uid"}}}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    auto r = Res(c.attrs);
    // An empty peer means a context without any connection, not a connection with an empty
    // address.
    Context ctx = c.peer.empty() ? Context::Background() : WithPeer(c.peer);
    kube::PodIdentifier id = ExtractPodID(ctx, r->Attributes(), c.assocs);
    EXPECT_EQ(BuildPodIdentifierString(id), c.want_text) << c.name;
    // Read for empty identifiers too, so the first slot must exist and hold an empty value then.
    // Further slots show only in the text: in the two-source row the value "shop" is not compared.
    EXPECT_EQ(id.slots[0].value, c.want_value) << c.name;
  }
}

// Strings must parse as a whole, so "2" gives 2 while "2x" is an error. A double is refused by its
// type, whatever its value, and the message names that type.
TEST(IntFromAttributeTest, Types) {
  auto r = tcommon::NewResource();
  tcommon::Map m = r->Attributes();
  m.PutStr("s", "2");
  m.PutStr("bad", "2x");
  m.PutInt("i", 7);
  m.PutDouble("d", 1.5);
  EXPECT_EQ(*IntFromAttribute(m.Get("s").first), 2);
  EXPECT_EQ(*IntFromAttribute(m.Get("i").first), 7);
  EXPECT_FALSE(IntFromAttribute(m.Get("bad").first).ok());
  EXPECT_EQ(IntFromAttribute(m.Get("d").first).error().Message(), "wrong attribute type Double, expected int");
}

// The processor gets a null configuration and the fake client in place of a made one. Tests keep
// kc to add records, which the processor sees because both point at the same client.
struct ProcessorFixture {
  std::shared_ptr<metadata::TestMeterProvider> meter = std::make_shared<metadata::TestMeterProvider>();
  std::shared_ptr<FakeClient> kc = std::make_shared<FakeClient>();
  std::unique_ptr<KubernetesProcessor> p;

  ProcessorFixture() {
    component::TelemetrySettings set;
    set.meter_provider = meter;
    p = std::make_unique<KubernetesProcessor>(set, nullptr);
    p->kc = kc;
  }
  // Reads one counter series by its full label set. The passthrough test relies on -1 for a series
  // that was never recorded, which sets it apart from a count of 0.
  int64_t Associations(std::string status, std::string id, std::string signal = "traces") {
    return meter->Value("tessark.k8s.pod.association",
                        {{"pod_identifier", id}, {"status", status}, {"tessark.signal", signal}});
  }
};

// The node name, namespace name and stateful set uid are the keys under which a test may add the
// related records. Each call makes a new, still mutable pod, so a test can add containers without
// touching another test's record.
std::shared_ptr<kube::Pod> PodRecord() {
  auto pod = std::make_shared<kube::Pod>();
  pod->name = "web-0";
  pod->namespace_name = "shop";
  pod->node_name = "worker-1";
  pod->stateful_set_uid = "ss-1";
  pod->attributes = {{"k8s.pod.name", "web-0"}, {"k8s.namespace.name", "shop"}};
  return pod;
}

// The empty k8s.namespace.name is filled with "shop", while the integer 0 under k8s.pod.name stays
// because its text "0" is not empty. The remaining attributes follow in the order pod address,
// namespace, service namespace, node, stateful set.
TEST(ProcessResourceTest, FillsOnlyAbsentOrEmptyAttributes) {
  ProcessorFixture f;
  f.p->rules.service_namespace = true;
  // Without this rule the pod address is not written outside passthrough mode; the container test
  // leaves it off and expects no k8s.pod.ip.
  f.p->rules.pod_ip = true;
  f.kc->pods[Conn("10.0.0.1")] = PodRecord();
  // The namespace record also carries k8s.pod.name=ns, which must lose against the value already
  // on the resource.
  f.kc->namespaces["shop"] = std::make_shared<kube::Namespace>(
      kube::Namespace{.name = "shop", .attributes = {{"k8s.namespace.label.team", "pay"}, {"k8s.pod.name", "ns"}}});
  f.kc->nodes["worker-1"] = std::make_shared<kube::Node>(kube::Node{.name = "worker-1", .node_uid = "node-uid"});
  f.kc->stateful_sets["ss-1"] = std::make_shared<kube::Workload>(
      kube::Workload{.name = "db", .uid = "ss-1", .attributes = {{"k8s.statefulset.label.tier", "data"}}});

  auto r = Res({{"k8s.namespace.name", ""}});
  r->Attributes().PutInt("k8s.pod.name", 0);  // a non-empty value of another type stays
  f.p->ProcessResource(WithPeer("10.0.0.1:4317"), r->Attributes(), "traces");
  EXPECT_EQ(Render(r->Attributes()),
            "k8s.namespace.name=shop;k8s.pod.name=0;k8s.pod.ip=10.0.0.1;k8s.namespace.label.team=pay;"
            "service.namespace=shop;k8s.node.uid=node-uid;k8s.statefulset.label.tier=data;");
  EXPECT_EQ(f.Associations("success", "connection"), 1);
}

// With no peer, and a host.name that is not an address, the identifier is empty and no pod is
// looked up. The node and the deployment are still found through k8s.node.name and
// k8s.deployment.uid on the resource itself. The miss is counted as an error under an empty
// identifier.
TEST(ProcessResourceTest, NoIdentifierStillUsesTheResourcesOwnAttributes) {
  ProcessorFixture f;
  f.kc->nodes["worker-9"] = std::make_shared<kube::Node>(kube::Node{.name = "worker-9", .node_uid = "n9"});
  f.kc->deployments["dep-1"] = std::make_shared<kube::Workload>(
      kube::Workload{.name = "checkout", .uid = "dep-1", .attributes = {{"k8s.deployment.label.app", "c"}}});
  auto r = Res({{"host.name", "web-0"}, {"k8s.node.name", "worker-9"}, {"k8s.deployment.uid", "dep-1"}});
  f.p->ProcessResource(Context::Background(), r->Attributes(), "logs");
  EXPECT_EQ(Render(r->Attributes()),
            "host.name=web-0;k8s.node.name=worker-9;k8s.deployment.uid=dep-1;k8s.node.uid=n9;"
            "k8s.deployment.label.app=c;");
  EXPECT_EQ(f.Associations("error", "", "logs"), 1);
}

// A matching pod is stored on purpose: its name and namespace must not appear, and the association
// must not be counted.
TEST(ProcessResourceTest, PassthroughWritesOnlyThePodIP) {
  ProcessorFixture f;
  f.p->passthrough_mode = true;
  f.kc->pods[Conn("10.0.0.1")] = PodRecord();
  auto r = Res({});
  f.p->ProcessResource(WithPeer("10.0.0.1:4317"), r->Attributes(), "metrics");
  EXPECT_EQ(Render(r->Attributes()), "k8s.pod.ip=10.0.0.1;");
  EXPECT_EQ(f.Associations("success", "connection", "metrics"), -1);
}

// Covers which container is chosen and then which of its runs. The container comes from the
// resource's hints or, without any, from there being just one; the run comes from the restart
// count or, without one, is the latest.
TEST(ProcessResourceTest, ContainerChoiceAndRuns) {
  // Each container has runs 1 and 2, and only run 1 has a digest, so a digest in the result shows
  // that run 1 was used. Both names are in by_name, but by_id lists just the second runs.
  auto two = [] {
    auto pod = PodRecord();
    for (const char* n : {"app", "side"}) {
      auto c = std::make_shared<kube::Container>();
      c->name = n;
      c->image_name = std::string("img-") + n;
      c->image_tag = "1.0";
      c->image_tags = {"1.0"};
      c->statuses = {{1, {.container_id = std::string(n) + "-run1", .image_repo_digest = "digest1"}},
                     {2, {.container_id = std::string(n) + "-run2"}}};
      pod->containers.by_name[n] = c;
      pod->containers.by_id[std::string(n) + "-run2"] = c;
    }
    return pod;
  };
  struct Case {
    std::string name;
    std::function<void(tcommon::Map)> attrs;
    bool one_container;
    std::string want;
  };
  // Without a restart count the highest run wins, giving app-run2. The string "1" is read as a
  // number and picks side-run1 with its digest. The double 1.0 cannot be read as an integer, so
  // the image attributes are written but no run is chosen. A container.id that is present but
  // empty is left as it is.
  const std::vector<Case> cases = {
      {"two containers and no hint", [](tcommon::Map) {}, false, ""},
      {"one status entry", [](tcommon::Map) {}, true,
       "k8s.container.name=app;container.image.name=img-app;container.image.tags=[\"1.0\"];container.id=app-run2;"},
      {"by name with a string restart count",
       [](tcommon::Map m) {
         m.PutStr("k8s.container.name", "side");
         m.PutStr("k8s.container.restart_count", "1");
       },
       false,
       "k8s.container.name=side;k8s.container.restart_count=1;container.image.name=img-side;"
       "container.image.tags=[\"1.0\"];container.id=side-run1;container.image.repo_digests=[\"digest1\"];"},
      {"floating restart count",
       [](tcommon::Map m) {
         m.PutStr("k8s.container.name", "side");
         m.PutDouble("k8s.container.restart_count", 1.0);
       },
       false,
       "k8s.container.name=side;k8s.container.restart_count=1;container.image.name=img-side;"
       "container.image.tags=[\"1.0\"];"},
      {"empty container.id is kept, the one container chosen", [](tcommon::Map m) { m.PutStr("container.id", ""); },
       true, "container.id=;k8s.container.name=app;container.image.name=img-app;container.image.tags=[\"1.0\"];"},
      {"unknown name", [](tcommon::Map m) { m.PutStr("k8s.container.name", "nope"); }, false,
       "k8s.container.name=nope;"},
  };
  for (const Case& c : cases) {
    ProcessorFixture f;
    auto pod = two();
    // Only by_id shrinks to one entry while by_name still holds both containers, so a single id is
    // enough for the choice. The pod is built anew for each case because this changes it.
    if (c.one_container) pod->containers.by_id.erase("side-run2");
    f.kc->pods[Conn("10.0.0.1")] = pod;
    auto r = Res({});
    c.attrs(r->Attributes());
    f.p->ProcessResource(WithPeer("10.0.0.1:1"), r->Attributes(), "traces");
    // Namespace before pod name is the order in which the processor writes them, not the order in
    // PodRecord.
    const std::string base = "k8s.namespace.name=shop;k8s.pod.name=web-0;";
    std::string got = Render(r->Attributes());
    // The pod's own attributes come first unless the case put attributes before them.
    size_t at = got.find(base);
    // Must be fatal: erasing at npos would throw. It also ends the test, so later cases do not run
    // after such a failure.
    ASSERT_NE(at, std::string::npos) << c.name << ": " << got;
    got.erase(at, base.size());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The container is in by_name only, with by_id empty, and is still chosen as the only one. The
// plain container.image.tag appears only once the gate is turned off; the list form is written
// with the gate at its default.
TEST(ProcessResourceTest, LegacyTagUnderTheGate) {
  ProcessorFixture f;
  auto pod = PodRecord();
  auto c = std::make_shared<kube::Container>();
  c->image_tag = "1.0";
  c->image_tags = {"1.0"};
  pod->containers.by_name["app"] = c;
  f.kc->pods[Conn("10.0.0.1")] = pod;
  auto r = Res({});
  f.p->ProcessResource(WithPeer("10.0.0.1:1"), r->Attributes(), "traces");
  EXPECT_FALSE(r->Attributes().Get("container.image.tag").second);
  EXPECT_TRUE(r->Attributes().Get("container.image.tags").second);
  // Set after the first checks so that they see the default. The same processor is used again
  // without a Start, so the gate takes effect on the next resource.
  ScopedGate legacy(metadata::DontEmitV0K8sConventionsGate(), false);
  auto r2 = Res({});
  f.p->ProcessResource(WithPeer("10.0.0.1:1"), r2->Attributes(), "traces");
  EXPECT_EQ(r2->Attributes().Get("container.image.tag").first.Str(), "1.0");
}

// Three separate starts: a refused gate combination, passthrough mode, and a client that fails to
// start. An Error that tests false means success.
TEST(StartTest, GatesOptionsAndClient) {
  {
    ScopedGate stable_off(metadata::EmitV1K8sConventionsGate(), false);
    ProcessorFixture f;
    // Cleared so that Start would have to call client_maker. The count of 0 then proves that the
    // gates are checked before a client is made.
    f.p->kc = nullptr;
    int made = 0;
    f.p->client_maker = [&](const kube::ClientArgs&) -> Result<std::shared_ptr<kube::Client>> {
      ++made;
      return std::shared_ptr<kube::Client>(std::make_shared<FakeClient>());
    };
    Error err = f.p->Start(Context::Background(), nullptr);
    EXPECT_EQ(err.Message(),
              "processor.k8sattributes.DontEmitV0K8sConventions cannot be enabled without enabling "
              "processor.k8sattributes.EmitV1K8sConventions");
    EXPECT_EQ(made, 0);
  }
  {
    ProcessorFixture f;
    f.p->passthrough_mode = true;
    // Passthrough needs no client, so Start must leave kc null, and Shutdown must cope with that.
    f.p->kc = nullptr;
    f.p->client_maker = [](const kube::ClientArgs&) -> Result<std::shared_ptr<kube::Client>> {
      return Error::New("must not be called");
    };
    EXPECT_FALSE(f.p->Start(Context::Background(), nullptr));
    EXPECT_FALSE(f.p->kc);
    EXPECT_FALSE(f.p->Shutdown(Context::Background()));
  }
  {
    ProcessorFixture f;
    // Here kc is already set, so Start uses it instead of making one, and hands the client's error
    // on unchanged.
    f.kc->start_error = Error::New("failed to wait for caches to sync");
    EXPECT_EQ(f.p->Start(Context::Background(), nullptr).Message(), "failed to wait for caches to sync");
    EXPECT_EQ(f.kc->starts, 1);
    EXPECT_FALSE(f.p->Shutdown(Context::Background()));
    EXPECT_EQ(f.kc->stops, 1);  // a failed start is still stopped
  }
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor
