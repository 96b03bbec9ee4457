// The per-kind code on objects as the API server sends them: reduction,
// the points each kind records, and its metadata.
#include "receiver/k8sclusterreceiver/kinds.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/k8sclient/decode.h"
#include "receiver/k8sclusterreceiver/collector.h"
#include "receiver/k8sclusterreceiver/internal/container/container.h"
#include "receiver/k8sclusterreceiver/internal/cronjob/cronjob.h"
#include "receiver/k8sclusterreceiver/internal/deployment/deployment.h"
#include "receiver/k8sclusterreceiver/internal/hpa/hpa.h"
#include "receiver/k8sclusterreceiver/internal/jobs/jobs.h"
#include "receiver/k8sclusterreceiver/internal/namespace/namespace.h"
#include "receiver/k8sclusterreceiver/internal/node/node.h"
#include "receiver/k8sclusterreceiver/internal/persistentvolumeclaim/persistentvolumeclaim.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"
#include "receiver/k8sclusterreceiver/internal/service/service.h"
#include "receiver/k8sclusterreceiver/internal/statefulset/statefulset.h"
#include "scraper/scraper.h"
#include "tdata/xtdata/entity/entity.h"

namespace quarnel::k8sclusterreceiver {
namespace {

// Runs the JSON through the transform registered for the kind, so a test sees the object in the
// reduced form that would be cached. Failures are thrown because the ASSERT macros of GoogleTest
// need a function returning void; the framework reports the exception as a failure of the running
// test.
template <class T>
std::shared_ptr<const T> Decode(const metadata::GVK& gvk, std::string_view json) {
  Result<k8sclient::ObjectPtr> o = k8sclient::DecodeObject(json, KindOf(gvk).transform, {});
  if (!o.ok()) throw std::runtime_error(o.error().Message());
  // The cast pointer shares ownership with the decoded object, so the object outlives the local
  // result. It is null when the transform yields a type other than T, which points to a wrong
  // pairing of GVK and T in the calling test.
  auto t = std::dynamic_pointer_cast<const T>(*o);
  if (t == nullptr) throw std::runtime_error("wrong type");
  return t;
}

// One point as a test reads it: resource attributes, metric, point attributes, value.
struct Point {
  // Attribute values are kept as text whatever their type, so expectations compare strings.
  std::map<std::string, std::string> resource;
  std::string metric;
  std::map<std::string, std::string> attrs;
  // Integer points are widened to double so that one field serves both value types. The largest
  // value expected here, 17179869184, is far below 2^53 and therefore exact.
  double value;
};

// Flattens the tree of resources, scopes, metrics and points into one list and keeps the order of
// recording. Tests depend on that order when they index the result, as with restarts[0] for the
// first container and restarts[1] for the second.
std::vector<Point> Points(const tmetric::Metrics& md) {
  std::vector<Point> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    // Collected once per resource entry and copied into each of its points, so a point can be
    // checked without going back to the tree.
    std::map<std::string, std::string> res;
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      res[std::string(k)] = v.AsString();
      return true;
    });
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        // Whatever is not a gauge is read as a sum, so metrics passed in must be of one of these
        // two types.
        tmetric::NumberDataPointSlice dps = metric.Type() == tmetric::MetricTypeGauge ? metric.Gauge().DataPoints()
                                                                                      : metric.Sum().DataPoints();
        for (int d = 0; d < dps.Len(); ++d) {
          tmetric::NumberDataPoint dp = dps.At(d);
          Point p{res, std::string(metric.Name()), {}, 0};
          dp.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
            p.attrs[std::string(k)] = v.AsString();
            return true;
          });
          p.value = dp.ValueType() == tmetric::NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                              : static_cast<double>(dp.IntValue());
          out.push_back(std::move(p));
        }
      }
    }
  }
  return out;
}

// Keeps the order of the input and returns an empty list when the metric is absent. Callers check
// the size first or use at(0), which throws on an empty list, where [0] would be undefined.
std::vector<Point> Named(const std::vector<Point>& all, std::string_view metric) {
  std::vector<Point> out;
  for (const Point& p : all) {
    if (p.metric == metric) out.push_back(p);
  }
  return out;
}

// Without an argument the builder has the default set of metrics and attributes. A test that needs
// an optional one enables it in its own copy of the default configuration and passes that in.
metadata::MetricsBuilder Builder(metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig()) {
  return metadata::NewMetricsBuilder(cfg, scraper::Settings{});
}

// One fixed time for all recordings. Point does not carry the timestamp, so no expectation here
// depends on it.
const tcommon::Timestamp kTs(1'700'000'000'000'000'000ULL);

// A cache holding the objects given.
class CachedObjects final : public k8sclient::Informer {
 public:
  // Lets a test pass a single decoded object; the braces build a list of exactly one element.
  explicit CachedObjects(k8sclient::ObjectPtr o) : objects_{std::move(o)} {}
  explicit CachedObjects(std::vector<k8sclient::ObjectPtr> objects) : objects_(std::move(objects)) {}
  // The contents are fixed at construction and no event is ever delivered, so a registration is
  // refused with an error instead of being accepted and staying silent.
  Result<k8sclient::RegistrationPtr> AddEventHandler(k8sclient::ResourceEventHandler) override {
    return Error::New("no");
  }
  Error RemoveEventHandler(const k8sclient::RegistrationPtr&) override { return {}; }
  Error SetTransform(k8sclient::Transform) override { return {}; }
  // True from the start, because the objects are there before the cache is handed to a store and
  // Run has nothing to fetch.
  bool HasSynced() const override { return true; }
  // There is no checker to wait on; a caller must use HasSynced instead of dereferencing this
  // result.
  std::shared_ptr<k8sclient::DoneChecker> HasSyncedChecker() const override { return nullptr; }
  bool IsStopped() const override { return false; }
  std::string LastSyncResourceVersion() const override { return {}; }
  void Run(std::stop_token) override {}
  // Copies the list of pointers, not the objects, so repeated collections read the same instances.
  std::vector<k8sclient::ObjectPtr> List() const override { return objects_; }
  // Ignores the key and gives the first object, which requires a list that is not empty. With
  // several objects the result does not depend on which one was asked for.
  k8sclient::ObjectPtr GetByKey(std::string_view) const override { return objects_.front(); }

 private:
  std::vector<k8sclient::ObjectPtr> objects_;
};

// Shared by the pod, container and collector tests, so a change here moves expectations in several
// places. The first container has requests, limits and an earlier termination; the second has none
// of these, an untagged image and a waiting state, which covers the fallbacks. The collector test
// also searches this text for the quoted name and uid.
constexpr std::string_view kPod = R"({"apiVersion":"v1","kind":"Pod",
  "metadata":{"name":"web-0","namespace":"shop","uid":"pod-uid","creationTimestamp":"2024-05-01T10:00:00Z",
    "labels":{"app":"web"},"annotations":{"big":"x"},
    "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-7f","uid":"rs-uid","controller":true}]},
  "spec":{"nodeName":"node-a","containers":[
    {"name":"app","image":"registry:5000/team/app:1.2",
     "resources":{"requests":{"cpu":"1500m","memory":"1Gi","hugepages-2Mi":"2Mi"},"limits":{"cpu":"2","ephemeral-storage":"1k"}}},
    {"name":"side","image":"side"}]},
  "status":{"phase":"Running","qosClass":"Burstable","containerStatuses":[
    {"name":"app","image":"registry:5000/team/app:1.2","containerID":"containerd://abc123","ready":true,"restartCount":3,
     "state":{"running":{"startedAt":"2024-05-01T10:00:05Z"}},"lastState":{"terminated":{"reason":"OOMKilled"}}},
    {"name":"side","image":"side","containerID":"containerd://def","ready":false,"restartCount":0,
     "state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})";

// The match is exact and case-sensitive: "Running" gives 2, while "running" and the empty string
// fall through to 5, the same value as "Unknown". Reasons work alike, with 6 for a text that is
// empty.
TEST(PodTest, PhaseTable) {
  const std::pair<std::string_view, int64_t> phases[] = {
      {"Pending", 1}, {"Running", 2}, {"Succeeded", 3}, {"Failed", 4}, {"Unknown", 5}, {"running", 5}, {"", 5}};
  for (const auto& [text, want] : phases) EXPECT_EQ(pod::PhaseToInt(text), want) << text;
  EXPECT_EQ(pod::ReasonToInt("Evicted"), 1);
  EXPECT_EQ(pod::ReasonToInt("UnexpectedAdmissionError"), 5);
  EXPECT_EQ(pod::ReasonToInt(""), 6);
}

TEST(PodTest, RecordsPodAndContainerPointsOnTheirEntities) {
  auto p = Decode<pod::Pod>(kinds::kPod, kPod);
  EXPECT_TRUE(p->annotations.empty());  // not cached
  ASSERT_EQ(p->owner_references.size(), 1u);
  EXPECT_EQ(p->owner_references[0].api_version, "");  // reduced to kind, name, uid
  // The observer keeps the log entries of the recording, so the warning about an unsupported
  // request can be counted at the end. Emit comes after RecordMetrics because it hands over what
  // the builder has gathered.
  metadata::MetricsBuilder mb = Builder();
  auto obs = std::make_shared<ObserverCore>();
  pod::RecordMetrics(Logger(obs), mb, *p, kTs);
  tmetric::Metrics md = mb.Emit();
  ASSERT_EQ(md.ResourceMetrics().Len(), 3);  // the pod, then each container
  std::vector<Point> pts = Points(md);
  std::vector<Point> phase = Named(pts, "k8s.pod.phase");
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_EQ(phase[0].value, 2);
  EXPECT_EQ(phase[0].resource.at("k8s.pod.uid"), "pod-uid");
  EXPECT_EQ(phase[0].resource.at("k8s.node.name"), "node-a");
  EXPECT_FALSE(phase[0].resource.contains("k8s.pod.qos_class"));  // off by default
  // Entry 0 is the pod because its points are recorded ahead of those of the containers. The
  // entity reference names attribute keys, not values: the uid key identifies the pod and the name
  // key describes it.
  tcommon::Resource pod_res = md.ResourceMetrics().At(0).Resource();
  xtdata::entity::EntityRefSlice refs = xtdata::entity::ResourceEntityRefs(pod_res);
  ASSERT_EQ(refs.Len(), 1);
  EXPECT_EQ(refs.At(0).Type(), "k8s.pod");
  ASSERT_EQ(refs.At(0).IdKeys().Len(), 1);
  EXPECT_EQ(refs.At(0).IdKeys().At(0), "k8s.pod.uid");
  ASSERT_EQ(refs.At(0).DescriptionKeys().Len(), 1);
  EXPECT_EQ(refs.At(0).DescriptionKeys().At(0), "k8s.pod.name");

  std::vector<Point> restarts = Named(pts, "k8s.container.restarts");
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0].value, 3);
  EXPECT_EQ(restarts[0].resource.at("container.id"), "abc123");
  // The image holds two colons. The one before the port stays in the name and the last one starts
  // the tag, so "registry:5000/team/app:1.2" splits into "registry:5000/team/app" and "1.2".
  EXPECT_EQ(restarts[0].resource.at("container.image.name"), "registry:5000/team/app");
  EXPECT_EQ(restarts[0].resource.at("container.image.tag"), "1.2");
  // The image "side" has no tag, for which "latest" is filled in.
  EXPECT_EQ(restarts[1].resource.at("container.image.tag"), "latest");
  std::vector<Point> cpu = Named(pts, "k8s.container.cpu_request");
  // The second container requests nothing and gets no point, not a point of zero, so a single
  // entry remains for the pod.
  ASSERT_EQ(cpu.size(), 1u);
  // Quantities arrive as text and are recorded in base units: "1500m" is 1500/1000 = 1.5 cores,
  // "1Gi" is 2^30 = 1073741824 bytes, and the decimal suffix in "1k" gives 1000, not 1024.
  EXPECT_DOUBLE_EQ(cpu[0].value, 1.5);
  EXPECT_DOUBLE_EQ(Named(pts, "k8s.container.cpu_limit").at(0).value, 2.0);
  EXPECT_EQ(Named(pts, "k8s.container.memory_request").at(0).value, 1073741824);
  EXPECT_EQ(Named(pts, "k8s.container.ephemeralstorage_limit").at(0).value, 1000);
  EXPECT_EQ(obs->WithMessage("unsupported request type").size(), 1u);  // hugepages-2Mi
  // Index 1 is the second container, whose ready flag is false; the flag is recorded as 0 instead
  // of being left out.
  EXPECT_EQ(Named(pts, "k8s.container.ready").at(1).value, 0);
}

// Both status metrics write one point per known state or reason, with 1 on the current one and 0
// on the rest, so a series drops to zero when a container changes state. They have to be enabled
// explicitly, as does the attribute for the last termination.
TEST(ContainerTest, StateAndReasonPoints) {
  auto p = Decode<pod::Pod>(kinds::kPod, kPod);
  metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
  cfg.metrics.k8s_container_status_state.enabled = true;
  cfg.metrics.k8s_container_status_reason.enabled = true;
  cfg.resource_attributes.k8s_container_status_last_terminated_reason.enabled = true;
  metadata::MetricsBuilder mb = Builder(cfg);
  pod::RecordMetrics(Logger(), mb, *p, kTs);
  std::vector<Point> pts = Points(mb.Emit());
  struct Want {
    std::string container, metric, attr;
    std::map<std::string, double> values;
  };
  // The values are a sample of the points, not the full list. For "app" OOMKilled is 0 although
  // its last termination had that reason: the metric follows the current state, which is running,
  // while the past reason appears on the resource and is checked at the end.
  const Want wants[] = {
      {"app",
       "k8s.container.status.state",
       "k8s.container.status.state",
       {{"running", 1}, {"waiting", 0}, {"terminated", 0}}},
      {"side",
       "k8s.container.status.state",
       "k8s.container.status.state",
       {{"running", 0}, {"waiting", 1}, {"terminated", 0}}},
      {"app",
       "k8s.container.status.reason",
       "k8s.container.status.reason",
       {{"CrashLoopBackOff", 0}, {"OOMKilled", 0}}},
      {"side",
       "k8s.container.status.reason",
       "k8s.container.status.reason",
       {{"CrashLoopBackOff", 1}, {"ErrImagePull", 0}, {"Completed", 0}}},
  };
  for (const Want& w : wants) {
    std::map<std::string, double> got;
    // Counted apart from the map because got is keyed by attribute value, so duplicates would
    // collapse into one entry. Reading got[k] for an absent key also gives 0, which would look
    // like an expected zero.
    int count = 0;
    for (const Point& pt : Named(pts, w.metric)) {
      if (pt.resource.at("k8s.container.name") != w.container) continue;
      got[pt.attrs.at(w.attr)] = pt.value;
      ++count;
    }
    // Three states and nine reasons are written for each container, whatever its current state is.
    EXPECT_EQ(count, w.metric == "k8s.container.status.state" ? 3 : 9) << w.container << " " << w.metric;
    for (const auto& [k, v] : w.values) EXPECT_EQ(got[k], v) << w.container << " " << k;
  }
  // The attribute sits on the container's resource and so shows on its other metrics too, here on
  // restarts. The second container has no earlier termination and is skipped.
  for (const Point& pt : Named(pts, "k8s.container.restarts")) {
    if (pt.resource.at("k8s.container.name") == "app") {
      EXPECT_EQ(pt.resource.at("k8s.container.status.last_terminated_reason"), "OOMKilled");
    }
  }
}

TEST(ContainerTest, StripContainerID) {
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"containerd://abc", "abc"}, {"docker://a-b://c", "a-b://c"}, {"abc", "abc"}, {"", ""}, {"cri-o://x", "x"}};
  for (const auto& [in, want] : ids) EXPECT_EQ(container::StripContainerID(in), want) << in;
}

// The snapshot is keyed by entity ID: the uid for the pod and the ID without its scheme for a
// container, hence "abc123" and "def". With an empty store the ReplicaSet's name and uid can come
// only from the owner reference on the pod itself.
TEST(PodTest, MetadataJoinsOwnersFromTheirCaches) {
  metadata::Store store;  // no owner caches: the owner references alone
  auto p = Decode<pod::Pod>(kinds::kPod, kPod);
  metadata::Snapshot md = pod::GetMetadata(*p, store, Logger());
  ASSERT_EQ(md.size(), 3u);  // the pod and its two containers
  const auto& m = md.at("pod-uid")->metadata;
  EXPECT_EQ(m.at("k8s.replicaset.name"), "web-7f");
  EXPECT_EQ(m.at("k8s.replicaset.uid"), "rs-uid");
  EXPECT_FALSE(m.contains("k8s.workload.kind"));  // ReplicaSet owners name no workload by themselves
  EXPECT_EQ(m.at("k8s.pod.label.app"), "web");
  EXPECT_EQ(m.at("pod.creation_timestamp"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(m.at("k8s.pod.phase"), "Running");
  // A running container takes its creation time from startedAt of the running state. The waiting
  // one has no such time but brings a reason, which is checked on the entry "def".
  const auto& c = md.at("abc123");
  EXPECT_EQ(c->entity_type, "container");
  EXPECT_EQ(c->metadata.at("container.status"), "running");
  EXPECT_EQ(c->metadata.at("container.creation_timestamp"), "2024-05-01T10:00:05Z");
  EXPECT_EQ(md.at("def")->metadata.at("container.status.reason"), "CrashLoopBackOff");
}

// Covers the difference between absent and zero. MemoryPressure is asked for but not reported,
// which gives -1; the huge pages quantity "0" gives a point of 0; "pods" is missing from
// allocatable and gives a log entry but no point.
TEST(NodeTest, ConditionAndAllocatableGauges) {
  auto n = Decode<node::Node>(kinds::kNode, R"({"metadata":{"name":"node-a","uid":"node-uid"},
    "status":{"allocatable":{"cpu":"3920m","memory":"16Gi","hugepages-2Mi":"0"},
      "nodeInfo":{"kubeletVersion":"v1.30.0","containerRuntimeVersion":"containerd://1.7.2","osImage":"Debian","operatingSystem":"linux"},
      "conditions":[{"type":"Ready","status":"True"},{"type":"DiskPressure","status":"False"},{"type":"Custom","status":"Odd"}]}})");
  metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
  cfg.resource_attributes.container_runtime.enabled = true;
  metadata::MetricsBuilder mb = Builder(cfg);
  metadata::ResourceBuilder rb = mb.NewResourceBuilder();
  tmetric::Metrics md = tmetric::NewMetrics();
  auto obs = std::make_shared<ObserverCore>();
  node::CustomMetrics(Logger(obs), "1.0", rb, *n, {"Ready", "MemoryPressure"},
                      {"cpu", "memory", "hugepages-2Mi", "pods"}, kTs, md.ResourceMetrics());
  std::vector<Point> pts = Points(md);
  // Two conditions and three of the four allocatable types make five points. DiskPressure is
  // reported by the node but not asked for, so it adds none.
  ASSERT_EQ(pts.size(), 5u);
  // Order matters, since the loop compares by index: conditions first, then allocatable types,
  // each in the order they were asked for. "3920m" is 3920/1000 = 3.92 cores and "16Gi" is 16 *
  // 2^30 = 17179869184 bytes.
  const std::pair<std::string_view, double> want[] = {{"k8s.node.condition_ready", 1},
                                                      {"k8s.node.condition_memory_pressure", -1},
                                                      {"k8s.node.allocatable_cpu", 3.92},
                                                      {"k8s.node.allocatable_memory", 17179869184.0},
                                                      {"k8s.node.allocatable_hugepages_2_mi", 0}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(pts[i].metric, want[i].first);
    EXPECT_DOUBLE_EQ(pts[i].value, want[i].second) << want[i].first;
  }
  EXPECT_EQ(pts[0].resource.at("k8s.node.uid"), "node-uid");
  EXPECT_EQ(pts[0].resource.at("container.runtime"), "containerd");
  // Metric 4 is the huge pages gauge. Its name is put in snake case, but the unit keeps the
  // resource name as the node spelled it.
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(4).Unit(), "{hugepages-2Mi}");
  EXPECT_EQ(obs->WithMessage("allocatable type pods not found in node node-a").size(), 1u);
  // Both lists empty: no entry at all.
  tmetric::Metrics none = tmetric::NewMetrics();
  node::CustomMetrics(Logger(), "1.0", rb, *n, {}, {}, kTs, none.ResourceMetrics());
  EXPECT_EQ(none.ResourceMetrics().Len(), 0);
  // Metadata does not take the list of conditions to report, so DiskPressure appears here although
  // it had no point. The Custom condition with the status "Odd" leaves no key.
  metadata::Snapshot meta = node::GetMetadata(*n);
  EXPECT_EQ(meta.at("node-uid")->metadata.at("k8s.node.condition_ready"), "true");
  EXPECT_EQ(meta.at("node-uid")->metadata.at("k8s.node.condition_disk_pressure"), "false");
  EXPECT_FALSE(meta.at("node-uid")->metadata.contains("k8s.node.condition_custom"));
}

// A run of capitals stays one word up to the capital that begins the next, so "PIDPressure" gives
// "pid_pressure". A change from digit to letter also splits, as in "2Mi" to "2_mi". Hyphens and
// dots become underscores, a slash is kept and surrounding spaces are trimmed. These results
// become parts of metric names, so a change here renames metrics.
TEST(NodeTest, SnakeCase) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"MemoryPressure", "memory_pressure"},      {"PIDPressure", "pid_pressure"},     {"Ready", "ready"},
      {"ephemeral-storage", "ephemeral_storage"}, {"hugepages-2Mi", "hugepages_2_mi"}, {" Ready ", "ready"},
      {"nvidia.com/gpu", "nvidia_com/gpu"}};
  for (const auto& [in, want] : names) EXPECT_EQ(node::ToSnake(in), want) << in;
  EXPECT_EQ(node::GetContainerRuntimeInfo("containerd://1.7.2"),
            std::make_pair(std::string("containerd"), std::string("1.7.2")));
  // More than one "://" leaves no clear split, and both parts come back empty.
  EXPECT_EQ(node::GetContainerRuntimeInfo("a://b://c"), std::make_pair(std::string(), std::string()));
}

// With an emit function a collection hands on the batch recorded so far
// every kObjectsPerPart objects: the parts and the batch returned hold, in
// order, every point of the same collection without one. A refused part is
// not sent again, and the collection goes on.
TEST(CollectorTest, ManyPodsGoOnInParts) {
  std::vector<k8sclient::ObjectPtr> pods;
  // Two full parts and seven pods over, so the remainder has to come back as the return value and
  // not through emit.
  const size_t n = 2 * kObjectsPerPart + 7;
  for (size_t i = 0; i < n; ++i) {
    std::string json(kPod);
    // Gives each pod its own name and uid by inserting the index just before the closing quote:
    // for i = 12, "web-0" becomes "web-0-12". The search includes the quotes, so it finds the
    // whole value. Container IDs stay the same in all pods.
    for (const std::string_view what : {"\"web-0\"", "\"pod-uid\""}) {
      const size_t at = json.find(what);
      json.insert(at + what.size() - 1, "-" + std::to_string(i));
    }
    pods.push_back(Decode<pod::Pod>(kinds::kPod, json));
  }
  metadata::Store store;
  store.Setup(kinds::kPod, metadata::kClusterWideInformerKey, std::make_shared<CachedObjects>(pods));
  DataCollector dc(Logger(), "1", store, {}, {}, Builder());
  // The reference run has no emit function and returns all points in one batch. The later runs use
  // the same collector, so the comparison also shows that nothing is left over from one collection
  // to the next.
  const std::vector<Point> whole = Points(dc.CollectMetricData(kTs));
  ASSERT_EQ(Named(whole, "k8s.pod.phase").size(), n);
  // Turns a point into one comparable line. The attribute maps iterate in sorted key order, so
  // equal points give equal text whatever order their attributes were written in.
  auto key = [](const Point& p) {
    std::string k;
    for (const auto& [name, v] : p.resource) k += name + "=" + v + ",";
    k += " " + p.metric;
    for (const auto& [name, v] : p.attrs) k += "," + name + "=" + v;
    return k + " " + std::to_string(p.value);
  };
  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first ? "the first part refused" : "every part taken");
    std::vector<std::vector<Point>> parts;
    // The part is stored before the answer is given, so a refused part still counts as seen. After
    // the push the size is 1 for the first part alone, which limits the refusal to that one; a
    // second sending would show up as an extra part.
    const scraper::EmitMetricsFunc emit = [&](const Context&, tmetric::Metrics m) {
      parts.push_back(Points(m));
      return refuse_first && parts.size() == 1 ? Error::New("refused downstream") : Error{};
    };
    const std::vector<Point> rest = Points(dc.CollectMetricData(kTs, Context::Background(), emit));
    ASSERT_EQ(parts.size(), 2u);
    std::vector<std::string> joined;
    for (const std::vector<Point>& p : parts) {
      // Each pod has exactly one phase point, so counting these counts the pods in the part. A
      // part that split a pod's points from the next pod's at the wrong place would fail the
      // comparison below.
      EXPECT_EQ(Named(p, "k8s.pod.phase").size(), kObjectsPerPart);
      for (const Point& pt : p) joined.push_back(key(pt));
    }
    for (const Point& pt : rest) joined.push_back(key(pt));
    std::vector<std::string> want;
    for (const Point& pt : whole) want.push_back(key(pt));
    // Compares the lists and not sets, so a lost, repeated or reordered point fails the test.
    EXPECT_EQ(joined, want);
  }
}

// The unit depends on the resource name. For the same "1500m", "requests.cpu" is written in
// millicores as 1500, while plain "cpu" is written in whole units and 1.5 goes up to 2. Memory
// stays in bytes.
TEST(QuotaTest, HardLimitsInUnitsOrMillicores) {
  auto q = Decode<k8sclient::Object>(kinds::kResourceQuota,
                                     R"({"metadata":{"name":"q","namespace":"shop","uid":"q-uid"},
    "status":{"hard":{"requests.cpu":"1500m","cpu":"1500m","memory":"1Gi"},"used":{"pods":"3"}}})");
  metadata::MetricsBuilder mb = Builder();
  metadata::Store store;
  // Through the collector's table: one entry per quota.
  store.Setup(kinds::kResourceQuota, metadata::kClusterWideInformerKey, std::make_shared<CachedObjects>(q));
  DataCollector dc(Logger(), "1", store, {}, {}, std::move(mb));
  std::vector<Point> pts = Points(dc.CollectMetricData(kTs));
  std::map<std::string, double> hard;
  // Points of one metric differ in the "resource" attribute, which serves as the map key.
  // Comparing the whole map also catches a limit that should not be there.
  for (const Point& p : Named(pts, "k8s.resource_quota.hard_limit")) hard[p.attrs.at("resource")] = p.value;
  EXPECT_EQ(hard, (std::map<std::string, double>{{"requests.cpu", 1500}, {"cpu", 2}, {"memory", 1073741824}}));
  ASSERT_EQ(Named(pts, "k8s.resource_quota.used").size(), 1u);
  EXPECT_EQ(Named(pts, "k8s.resource_quota.used")[0].resource.at("k8s.resourcequota.uid"), "q-uid");
}

TEST(WorkloadTest, HpaAndNamespace) {
  auto h = Decode<hpa::HorizontalPodAutoscaler>(kinds::kHPA,
                                                R"({"metadata":{"name":"h","namespace":"shop","uid":"h-uid"},
    "spec":{"maxReplicas":5,"scaleTargetRef":{"kind":"Deployment","name":"web"}},"status":{"currentReplicas":2,"desiredReplicas":3}})");
  auto ns = Decode<k8snamespace::Namespace>(
      kinds::kNamespace, R"({"metadata":{"name":"shop","uid":"ns-uid"},"status":{"phase":"Terminating"}})");
  auto ns2 = Decode<k8snamespace::Namespace>(kinds::kNamespace, R"({"metadata":{"name":"x","uid":"ns2"}})");
  // Three outcomes: 1 for active, 0 for terminating and -1 for a phase that is empty. Metadata
  // turns the missing phase of the second namespace into the word "unknown" instead of an empty
  // value.
  EXPECT_EQ(k8snamespace::PhaseValue("Active"), 1);
  EXPECT_EQ(k8snamespace::PhaseValue("Terminating"), 0);
  EXPECT_EQ(k8snamespace::PhaseValue(""), -1);
  EXPECT_EQ(k8snamespace::GetMetadata(*ns2).at("ns2")->metadata.at("k8s.namespace.phase"), "unknown");
  metadata::MetricsBuilder mb = Builder();
  hpa::RecordMetrics(mb, *h, kTs);
  std::vector<Point> pts = Points(mb.Emit());
  EXPECT_TRUE(Named(pts, "k8s.hpa.min_replicas").empty());  // no minReplicas: no point, no failure
  ASSERT_EQ(Named(pts, "k8s.hpa.max_replicas").size(), 1u);
  EXPECT_EQ(Named(pts, "k8s.hpa.max_replicas")[0].value, 5);
  EXPECT_EQ(Named(pts, "k8s.hpa.desired_replicas")[0].resource.at("k8s.hpa.uid"), "h-uid");
}

// Every other kind through the collector with every metric on: the points
// of one object, by metric and point attributes.
TEST(WorkloadTest, PointsOfEachKind) {
  struct Case {
    metadata::GVK gvk;
    std::string json;
    // The space after the metric name is there even without attributes, so such keys end in a
    // space. With attributes the rest is "name=value;" for each, in sorted order.
    std::map<std::string, double> want;  // "<metric> <attrs>" -> value
    std::string resource_key;            // the entity's identity on the resource
  };
  // Phase metrics list each known phase, with 1 for the current one and 0 for the others. The
  // claim has a request but no capacity in its status, so no capacity point is expected although
  // that metric is enabled. The volume's "10Gi" is 10 * 2^30 = 10737418240 bytes.
  const Case cases[] = {
      {kinds::kStatefulSet,
       R"({"metadata":{"name":"db","namespace":"n","uid":"ss"},"spec":{"replicas":3},"status":{"readyReplicas":2,
         "currentReplicas":3,"updatedReplicas":1,"availableReplicas":2,"currentRevision":"r1","updateRevision":"r2"}})",
       {{"k8s.statefulset.desired_pods ", 3},
        {"k8s.statefulset.ready_pods ", 2},
        {"k8s.statefulset.current_pods ", 3},
        {"k8s.statefulset.updated_pods ", 1},
        {"k8s.statefulset.pod.available ", 2}},
       "k8s.statefulset.uid"},
      {kinds::kDaemonSet,
       R"({"metadata":{"name":"ds","namespace":"n","uid":"ds"},"status":{"currentNumberScheduled":4,
         "desiredNumberScheduled":5,"numberMisscheduled":1,"numberReady":3}})",
       {{"k8s.daemonset.current_scheduled_nodes ", 4},
        {"k8s.daemonset.desired_scheduled_nodes ", 5},
        {"k8s.daemonset.misscheduled_nodes ", 1},
        {"k8s.daemonset.ready_nodes ", 3}},
       "k8s.daemonset.uid"},
      {kinds::kJob,
       R"({"metadata":{"name":"j","namespace":"n","uid":"j"},"spec":{"parallelism":2},"status":{"active":1,"succeeded":4,"failed":2}})",
       {{"k8s.job.active_pods ", 1},
        {"k8s.job.successful_pods ", 4},
        {"k8s.job.failed_pods ", 2},
        {"k8s.job.max_parallel_pods ", 2}},  // no completions: no desired point
       "k8s.job.uid"},
      {kinds::kCronJob,
       R"({"metadata":{"name":"c","namespace":"n","uid":"c"},"status":{"active":[{"name":"a"},{"name":"b"}]}})",
       {{"k8s.cronjob.active_jobs ", 2}},
       "k8s.cronjob.uid"},
      {kinds::kReplicationController,
       R"({"metadata":{"name":"rc","namespace":"n","uid":"rc"},"spec":{"replicas":2},"status":{"availableReplicas":1}})",
       {{"k8s.replication_controller.desired ", 2}, {"k8s.replication_controller.available ", 1}},
       "k8s.replicationcontroller.uid"},
      {kinds::kReplicaSet,
       R"({"metadata":{"name":"rs","namespace":"n","uid":"rs"},"status":{"availableReplicas":1}})",
       {},
       ""},  // no spec.replicas: no entry at all
      {kinds::kPersistentVolume,
       R"({"metadata":{"name":"pv","uid":"pv"},"spec":{"capacity":{"storage":"10Gi"},"storageClassName":"fast",
         "persistentVolumeReclaimPolicy":"Retain"},"status":{"phase":"Bound"}})",
       {{"k8s.persistentvolume.storage.capacity ", 10737418240.0},
        {"k8s.persistentvolume.status.phase k8s.persistentvolume.status.phase=Bound;", 1},
        {"k8s.persistentvolume.status.phase k8s.persistentvolume.status.phase=Pending;", 0},
        {"k8s.persistentvolume.status.phase k8s.persistentvolume.status.phase=Available;", 0},
        {"k8s.persistentvolume.status.phase k8s.persistentvolume.status.phase=Released;", 0},
        {"k8s.persistentvolume.status.phase k8s.persistentvolume.status.phase=Failed;", 0}},
       "k8s.persistentvolume.uid"},
      {kinds::kPersistentVolumeClaim,
       R"({"metadata":{"name":"c","namespace":"n","uid":"pvc"},"spec":{"resources":{"requests":{"storage":"1Gi"}}},
         "status":{"phase":"Pending"}})",
       {{"k8s.persistentvolumeclaim.storage.request ", 1073741824},
        {"k8s.persistentvolumeclaim.status.phase k8s.persistentvolumeclaim.status.phase=Pending;", 1},
        {"k8s.persistentvolumeclaim.status.phase k8s.persistentvolumeclaim.status.phase=Bound;", 0},
        {"k8s.persistentvolumeclaim.status.phase k8s.persistentvolumeclaim.status.phase=Lost;", 0}},
       "k8s.persistentvolumeclaim.uid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.gvk.kind);
    Result<k8sclient::ObjectPtr> o = k8sclient::DecodeObject(tc.json, KindOf(tc.gvk).transform, {});
    ASSERT_TRUE(o.ok());
    // A fresh store for each case holds one kind with one object, so all points collected belong
    // to the case at hand.
    metadata::Store store;
    store.Setup(tc.gvk, metadata::kClusterWideInformerKey, std::make_shared<CachedObjects>(*o));
    metadata::MetricsBuilderConfig cfg = metadata::NewDefaultMetricsBuilderConfig();
    cfg.metrics.k8s_statefulset_pod_available.enabled = true;
    cfg.metrics.k8s_persistentvolume_status_phase.enabled = true;
    cfg.metrics.k8s_persistentvolume_storage_capacity.enabled = true;
    cfg.metrics.k8s_persistentvolumeclaim_status_phase.enabled = true;
    cfg.metrics.k8s_persistentvolumeclaim_storage_request.enabled = true;
    cfg.metrics.k8s_persistentvolumeclaim_storage_capacity.enabled = true;
    DataCollector dc(Logger(), "1", store, {}, {}, Builder(cfg));
    tmetric::Metrics md = dc.CollectMetricData(kTs);
    std::map<std::string, double> got;
    for (const Point& p : Points(md)) {
      std::string attrs;
      for (const auto& [k, v] : p.attrs) attrs += k + "=" + v + ";";
      got[p.metric + " " + attrs] = p.value;
      // Ties each point to its object by uid; at() throws if the identity attribute is missing.
      // The ReplicaSet case can leave its key empty because it yields no points and the loop body
      // does not run.
      EXPECT_EQ(p.resource.at(tc.resource_key), (*o)->uid);
    }
    // Equality of the maps rejects extra metrics as well as missing ones, which is why a newly
    // enabled metric needs its line in the table.
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(md.ResourceMetrics().Len(), tc.want.empty() ? 0 : 1);
  }
}

TEST(WorkloadTest, MetadataOfEachKind) {
  auto ss = Decode<statefulset::StatefulSet>(kinds::kStatefulSet,
                                             R"({"metadata":{"name":"db","namespace":"n","uid":"ss"},
    "status":{"currentRevision":"r1","updateRevision":"r2"}})");
  auto cj = Decode<cronjob::CronJob>(kinds::kCronJob, R"({"metadata":{"name":"c","namespace":"n","uid":"cj"},
    "spec":{"schedule":"*/5 * * * *","concurrencyPolicy":"Forbid"}})");
  auto job = Decode<jobs::Job>(kinds::kJob, R"({"metadata":{"name":"j","namespace":"n","uid":"j",
    "ownerReferences":[{"kind":"CronJob","name":"c","uid":"cj"}]}})");
  auto dep = Decode<deployment::Deployment>(kinds::kDeployment,
                                            R"({"metadata":{"name":"web","namespace":"n","uid":"d"}})");
  auto pvc = Decode<persistentvolumeclaim::PersistentVolumeClaim>(
      kinds::kPersistentVolumeClaim,
      R"({"metadata":{"name":"c","namespace":"n","uid":"pvc","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}",
        "team":"a"}},"spec":{"volumeName":"pv-1"}})");
  // The snapshot gets a name so that the reference taken from it on the next line stays valid
  // through the checks; the other kinds below follow the same pattern.
  const metadata::Snapshot s_snap = statefulset::GetMetadata(*ss);
  const auto& s = s_snap.at("ss")->metadata;
  EXPECT_EQ(s.at("current_revision"), "r1");
  EXPECT_EQ(s.at("update_revision"), "r2");
  const metadata::Snapshot c_snap = cronjob::GetMetadata(*cj);
  const auto& c = c_snap.at("cj")->metadata;
  EXPECT_EQ(c.at("schedule"), "*/5 * * * *");
  EXPECT_EQ(c.at("concurrency_policy"), "Forbid");
  const metadata::Snapshot j_snap = jobs::GetMetadata(*job);
  const auto& j = j_snap.at("j")->metadata;
  // The owner's name and uid come from the owner reference alone, as jobs::GetMetadata takes no
  // store. Having a CronJob as owner does not change the workload kind, which stays "Job".
  EXPECT_EQ(j.at("k8s.cronjob.name"), "c");
  EXPECT_EQ(j.at("k8s.cronjob.uid"), "cj");
  EXPECT_EQ(j.at("k8s.workload.kind"), "Job");
  const metadata::Snapshot d_snap = deployment::GetMetadata(*dep);
  const auto& d = d_snap.at("d")->metadata;
  // A deployment is its own workload, so both keys hold "web".
  EXPECT_EQ(d.at("k8s.deployment.name"), d.at("k8s.workload.name"));
  const metadata::Snapshot v_snap = persistentvolumeclaim::GetMetadata(*pvc);
  const auto& v = v_snap.at("pvc")->metadata;
  EXPECT_EQ(v.at("k8s.persistentvolume.name"), "pv-1");
  EXPECT_EQ(v.at("k8s.persistentvolumeclaim.annotation.team"), "a");
  // The last-applied annotation of kubectl does not reach the metadata, while the ordinary
  // annotation "team" next to it does.
  EXPECT_FALSE(v.contains("k8s.persistentvolumeclaim.annotation.kubectl.kubernetes.io/last-applied-configuration"));
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver
