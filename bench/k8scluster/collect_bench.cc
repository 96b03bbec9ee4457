// One collection of the cluster receiver: 10,000 cached pods of two
// containers each, 500 nodes (the Ready gauge) and 2,000 replica sets, all
// recorded and emitted into one batch; against a baseline that appends the
// same points, resource attributes and entity references to a batch
// straight from plain structs. Compare the items-per-second figures of one
// run. "bytes_per_pod" is the heap the cache holds per reduced pod
// (mallinfo2 before and after decoding the pods).
#include <malloc.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/k8sclient/decode.h"
#include "receiver/k8sclusterreceiver/collector.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"
#include "receiver/k8sclusterreceiver/kinds.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/xtdata/entity/entity.h"

namespace kcr = quarnel::k8sclusterreceiver;
namespace k8s = quarnel::k8sclient;
using quarnel::tcommon::Timestamp;

namespace {

constexpr int kPods = 10000, kNodes = 500, kReplicaSets = 2000;

// One pod with two containers, as JSON text. Pods spread over 50 namespaces and kNodes nodes: pod
// 1234 lands in ns-34 on node-234. The resource requests, limits, restart counts and ready flags
// are repeated as plain numbers in BM_Baseline, so a change here needs the same change there.
std::string PodJSON(int i) {
  const std::string n = std::to_string(i);
  return R"({"metadata":{"name":"web-)" + n + R"(","namespace":"ns-)" + std::to_string(i % 50) +
         R"(","uid":"pod-uid-)" + n +
         R"(","creationTimestamp":"2024-05-01T10:00:00Z","labels":{"app":"web","pod-template-hash":"7f9c"},
    "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-7f","uid":"rs-uid","controller":true}]},
    "spec":{"nodeName":"node-)" +
         std::to_string(i % kNodes) + R"(","containers":[
      {"name":"app","image":"registry.example.com/team/app:1.2.3","resources":{"requests":{"cpu":"250m","memory":"256Mi"},"limits":{"cpu":"1","memory":"512Mi"}}},
      {"name":"proxy","image":"envoy:1.30","resources":{"requests":{"cpu":"100m","memory":"64Mi"},"limits":{"cpu":"500m","memory":"128Mi"}}}]},
    "status":{"phase":"Running","qosClass":"Burstable","containerStatuses":[
      {"name":"app","image":"registry.example.com/team/app:1.2.3","containerID":"containerd://a)" +
         n + R"(","ready":true,"restartCount":1,"state":{"running":{}}},
      {"name":"proxy","image":"envoy:1.30","containerID":"containerd://b)" +
         n + R"(","ready":true,"restartCount":0,"state":{"running":{}}}]}})";
}

// Carries the one condition, Ready, that BM_Collection asks the collector to report. Its names run
// from node-0 to node-499, the same ones the pods refer to.
std::string NodeJSON(int i) {
  return R"({"metadata":{"name":"node-)" + std::to_string(i) + R"(","uid":"node-uid-)" + std::to_string(i) +
         R"("},"status":{"conditions":[{"type":"Ready","status":"True"}],"nodeInfo":{"kubeletVersion":"v1.30.0"}}})";
}

// Asks for 3 replicas and has 2 available, the same pair that the baseline's PlainReplicaSet rows
// hold.
std::string ReplicaSetJSON(int i) {
  return R"({"metadata":{"name":"rs-)" + std::to_string(i) + R"(","namespace":"ns-)" + std::to_string(i % 50) +
         R"(","uid":"rs-uid-)" + std::to_string(i) + R"("},"spec":{"replicas":3},"status":{"availableReplicas":2}})";
}

// An informer reduced to a fixed list. It reports itself as synced and not stopped, so a reader
// need not wait, and it refuses event handlers with an error. Lookups by key find nothing; the
// objects can be reached through List only.
class Cache final : public k8s::Informer {
 public:
  std::vector<k8s::ObjectPtr> objects;
  quarnel::Result<k8s::RegistrationPtr> AddEventHandler(k8s::ResourceEventHandler) override {
    return quarnel::Error::New("unused");
  }
  quarnel::Error RemoveEventHandler(const k8s::RegistrationPtr&) override { return {}; }
  quarnel::Error SetTransform(k8s::Transform) override { return {}; }
  bool HasSynced() const override { return true; }
  std::shared_ptr<k8s::DoneChecker> HasSyncedChecker() const override { return nullptr; }
  bool IsStopped() const override { return false; }
  std::string LastSyncResourceVersion() const override { return {}; }
  void Run(std::stop_token) override {}
  // Returns a copy of the vector, so a caller pays for copying the pointers but not the objects
  // behind them.
  std::vector<k8s::ObjectPtr> List() const override { return objects; }
  k8s::ObjectPtr GetByKey(std::string_view) const override { return nullptr; }
};

// Decodes each JSON text through the transform registered for the kind, so the list holds the
// reduced objects that the receiver itself would keep. An object that fails to decode is left out
// without a message; it would show up as a lower "points" counter.
std::shared_ptr<Cache> Fill(const quarnel::k8sclusterreceiver::metadata::GVK& gvk, int n, std::string (*json)(int)) {
  auto c = std::make_shared<Cache>();
  for (int i = 0; i < n; ++i) {
    quarnel::Result<k8s::ObjectPtr> o = k8s::DecodeObject(json(i), kcr::KindOf(gvk).transform, {});
    if (o.ok()) c->objects.push_back(*o);
  }
  return c;
}

// The store that BM_Collection reads, with the three kinds registered under the cluster-wide key.
struct Fixture {
  kcr::metadata::Store store;
  double bytes_per_pod = 0;
  Fixture() {
    // The two readings enclose the decoding of the pods and nothing else. The JSON texts are
    // temporaries, freed before the second reading, so they don't count towards bytes_per_pod.
    // Nodes and replica sets must be filled afterwards, or their memory would be charged to the
    // pods.
    const size_t before = mallinfo2().uordblks;
    std::shared_ptr<Cache> pods = Fill(kcr::kinds::kPod, kPods, PodJSON);
    const size_t after = mallinfo2().uordblks;
    bytes_per_pod = static_cast<double>(after - before) / kPods;
    store.Setup(kcr::kinds::kPod, kcr::metadata::kClusterWideInformerKey, pods);
    store.Setup(kcr::kinds::kNode, kcr::metadata::kClusterWideInformerKey, Fill(kcr::kinds::kNode, kNodes, NodeJSON));
    store.Setup(kcr::kinds::kReplicaSet, kcr::metadata::kClusterWideInformerKey,
                Fill(kcr::kinds::kReplicaSet, kReplicaSets, ReplicaSetJSON));
  }
};

// Kept for the whole process because the library may call a benchmark function several times while
// it settles on an iteration count; the pods are decoded just once. Only BM_Collection uses it.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Times the collector over the prepared store. Setting up the collector and its metrics builder
// happens before the loop and is not timed.
void BM_Collection(benchmark::State& state) {
  Fixture& f = Shared();
  kcr::DataCollector dc(
      quarnel::Logger(), "1.0", f.store, {"Ready"}, {},
      kcr::metadata::NewMetricsBuilder(kcr::metadata::NewDefaultMetricsBuilderConfig(), quarnel::scraper::Settings{}));
  int64_t points = 0;
  for (auto _ : state) {
    // The fixed timestamp equals the baseline's ts, so neither side spends time on reading a clock
    // here.
    quarnel::tmetric::Metrics md = dc.CollectMetricData(Timestamp(1'700'000'000'000'000'000ULL));
    points = md.DataPointCount();
    benchmark::DoNotOptimize(md);
  }
  // Items are data points, so the rate is points per second. That keeps the two benchmarks
  // comparable even if they emit different numbers of points, which the "points" counter would
  // show.
  state.SetItemsProcessed(state.iterations() * points);
  state.counters["points"] = static_cast<double>(points);
  state.counters["bytes_per_pod"] = f.bytes_per_pod;
}

// The baseline's plain structs.
struct PlainContainer {
  // The baseline fills these structs by position, so the order of the fields matters: swapping two
  // of the same type would compile and put the values under the wrong metric.
  std::string id, name, image, tag;
  // In cores, where the JSON has quantities: "250m" there is 0.25 here.
  double cpu_request, cpu_limit;
  int64_t memory_request, memory_limit, restarts, ready;
};
struct PlainPod {
  std::string uid, name, ns, node;
  int64_t phase;
  std::vector<PlainContainer> containers;
};
struct PlainNode {
  std::string uid, name;
  int64_t ready;
};
struct PlainReplicaSet {
  std::string uid, name, ns;
  int64_t desired, available;
};

// Appends a new metric to the slice and makes it a gauge. The returned Metric refers to the entry
// in the batch, so points added through it later end up there. SetEmptyGauge has to come before
// IntPoint or DoublePoint, which reach the points through Gauge().
quarnel::tmetric::Metric Gauge(quarnel::tmetric::MetricSlice ms, std::string_view name, std::string_view desc,
                               std::string_view unit) {
  quarnel::tmetric::Metric m = ms.AppendEmpty();
  m.SetName(name);
  m.SetDescription(desc);
  m.SetUnit(unit);
  m.SetEmptyGauge();
  return m;
}

// Adds one integer point to a metric prepared by Gauge; DoublePoint differs only in the type of
// the value.
void IntPoint(quarnel::tmetric::Metric m, Timestamp start, Timestamp ts, int64_t v) {
  quarnel::tmetric::NumberDataPoint dp = m.Gauge().DataPoints().AppendEmpty();
  dp.SetStartTimestamp(start);
  dp.SetTimestamp(ts);
  dp.SetIntValue(v);
}
void DoublePoint(quarnel::tmetric::Metric m, Timestamp start, Timestamp ts, double v) {
  quarnel::tmetric::NumberDataPoint dp = m.Gauge().DataPoints().AppendEmpty();
  dp.SetStartTimestamp(start);
  dp.SetTimestamp(ts);
  dp.SetDoubleValue(v);
}

// Opens a resource of its own for one object and returns the metric list of its single scope,
// ready for Gauge. The identifier and the name are written through the entity's attribute maps,
// while the list in the last parameter goes straight to the resource. That list holds views, so
// the strings behind it must live until the call returns.
quarnel::tmetric::MetricSlice Entry(quarnel::tmetric::Metrics& md, std::string_view type, std::string_view id_key,
                                    std::string_view id, std::string_view name_key, std::string_view name,
                                    std::initializer_list<std::pair<std::string_view, std::string_view>> other) {
  quarnel::tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  rm.SetSchemaUrl("https://opentelemetry.io/schemas/1.18.0");
  quarnel::xtdata::entity::Entity e = quarnel::xtdata::entity::ResourceEntities(rm.Resource()).PutEmpty(type);
  e.IdentifyingAttributes().PutStr(id_key, id);
  e.DescriptiveAttributes().PutStr(name_key, name);
  for (const auto& [k, v] : other) rm.Resource().Attributes().PutStr(k, v);
  quarnel::tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("quarnel/receiver/k8sclusterreceiver");
  return sm.Metrics();
}

// Does the output half of a collection by hand, with no store, reduced objects or metrics builder
// in between. Its time is what appending the points costs by itself.
void BM_Baseline(benchmark::State& state) {
  // The structs are prepared ahead of the loop, so building their strings is not part of the time.
  std::vector<PlainPod> pods;
  for (int i = 0; i < kPods; ++i) {
    const std::string n = std::to_string(i);
    // The same figures as in PodJSON, already converted: 256Mi becomes 256 << 20 = 268435456
    // bytes. The shifts are done in int, which still holds 512 << 20 = 536870912, but 2048 << 20
    // would no longer fit.
    pods.push_back({"pod-uid-" + n,
                    "web-" + n,
                    "ns-" + std::to_string(i % 50),
                    "node-" + std::to_string(i % kNodes),
                    2,
                    {{"a" + n, "app", "registry.example.com/team/app", "1.2.3", 0.25, 1, 256 << 20, 512 << 20, 1, 1},
                     {"b" + n, "proxy", "envoy", "1.30", 0.1, 0.5, 64 << 20, 128 << 20, 0, 1}}});
  }
  std::vector<PlainNode> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back({"node-uid-" + std::to_string(i), "node-" + std::to_string(i), 1});
  std::vector<PlainReplicaSet> rss;
  for (int i = 0; i < kReplicaSets; ++i) {
    rss.push_back({"rs-uid-" + std::to_string(i), "rs-" + std::to_string(i), "ns-" + std::to_string(i % 50), 3, 2});
  }
  const Timestamp start(1), ts(1'700'000'000'000'000'000ULL);
  int64_t points = 0;
  for (auto _ : state) {
    // A new batch per iteration; filling the old one further would make it grow and the point
    // count rise with each round.
    quarnel::tmetric::Metrics md = quarnel::tmetric::NewMetrics();
    for (const PlainPod& p : pods) {
      quarnel::tmetric::MetricSlice ms = Entry(md, "k8s.pod", "k8s.pod.uid", p.uid, "k8s.pod.name", p.name,
                                               {{"k8s.namespace.name", p.ns}, {"k8s.node.name", p.node}});
      IntPoint(Gauge(ms, "k8s.pod.phase", "Current phase of the pod", ""), start, ts, p.phase);
      for (const PlainContainer& c : p.containers) {
        // Each container gets its own resource, which repeats the pod's uid, name, namespace and
        // node. With two containers, a pod therefore adds three resources to the batch.
        quarnel::tmetric::MetricSlice cs = Entry(md, "k8s.container", "container.id", c.id, "k8s.container.name",
                                                 c.name,
                                                 {{"container.image.name", c.image},
                                                  {"container.image.tag", c.tag},
                                                  {"k8s.pod.uid", p.uid},
                                                  {"k8s.pod.name", p.name},
                                                  {"k8s.namespace.name", p.ns},
                                                  {"k8s.node.name", p.node}});
        // Six points per container, each in a metric of its own.
        DoublePoint(Gauge(cs, "k8s.container.cpu_limit", "limit", "{cpu}"), start, ts, c.cpu_limit);
        DoublePoint(Gauge(cs, "k8s.container.cpu_request", "request", "{cpu}"), start, ts, c.cpu_request);
        IntPoint(Gauge(cs, "k8s.container.memory_limit", "limit", "By"), start, ts, c.memory_limit);
        IntPoint(Gauge(cs, "k8s.container.memory_request", "request", "By"), start, ts, c.memory_request);
        IntPoint(Gauge(cs, "k8s.container.ready", "ready", ""), start, ts, c.ready);
        IntPoint(Gauge(cs, "k8s.container.restarts", "restarts", "{restart}"), start, ts, c.restarts);
      }
    }
    for (const PlainReplicaSet& r : rss) {
      quarnel::tmetric::MetricSlice ms = Entry(md, "k8s.replicaset", "k8s.replicaset.uid", r.uid, "k8s.replicaset.name",
                                               r.name, {{"k8s.namespace.name", r.ns}});
      IntPoint(Gauge(ms, "k8s.replicaset.available", "available", "{pod}"), start, ts, r.available);
      IntPoint(Gauge(ms, "k8s.replicaset.desired", "desired", "{pod}"), start, ts, r.desired);
    }
    // Nodes are written without Entry: the resource has just the uid and name attributes, with no
    // entity reference, schema URL or scope name, and the point has no start timestamp.
    for (const PlainNode& n : nodes) {
      quarnel::tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
      rm.Resource().Attributes().PutStr("k8s.node.uid", n.uid);
      rm.Resource().Attributes().PutStr("k8s.node.name", n.name);
      quarnel::tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
      quarnel::tmetric::Metric m = Gauge(sm.Metrics(), "k8s.node.condition_ready", "Ready condition", "");
      quarnel::tmetric::NumberDataPoint dp = m.Gauge().DataPoints().AppendEmpty();
      dp.SetTimestamp(ts);
      dp.SetIntValue(n.ready);
    }
    // For the sizes above this is 10,000 phases, 20,000 containers with 6 points each, 2,000
    // replica sets with 2 and 500 nodes with 1: 134,500 points.
    points = md.DataPointCount();
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * points);
  state.counters["points"] = static_cast<double>(points);
}

// Registered ahead of the baseline, so in a full run the heap readings for bytes_per_pod are taken
// before the baseline has allocated anything.
BENCHMARK(BM_Collection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
