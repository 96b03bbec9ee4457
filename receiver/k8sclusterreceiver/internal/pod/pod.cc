/*
 * Caches the parts of a pod that its metrics and metadata need, and later builds both from that
 * copy. Transform also does the per-container parsing, so that collection need not repeat it.
 * RecordMetrics emits the pod's own points and then hands each container spec to the container
 * code. GetMetadata joins the pod with cached services, jobs and replica sets from the store, and
 * adds one entry for each container status. The order of its writes matters, since later values
 * replace earlier ones under the same key.
 */
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"

#include "internal/common/docker/docker.h"
#include "receiver/k8sclusterreceiver/internal/container/container.h"
#include "receiver/k8sclusterreceiver/internal/service/service.h"

namespace quarnel::k8sclusterreceiver::pod {

using k8sclient::ObjectView;

namespace {

// An absent state gives present = false and empty strings. With present set, an empty reason means
// that the state exists but gave none.
ContainerState ReadState(const ObjectView& v) {
  ContainerState s;
  if (!v) return s;
  s.present = true;
  s.reason = v.String({"reason"});
  s.started_at = v.String({"startedAt"});
  return s;
}

}  // namespace

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto p = std::make_shared<Pod>();
  metadata::TransformObjectMeta(v, *p);
  p->node_name = v.String({"spec", "nodeName"});
  v.ForEachItem({"spec", "containers"}, [&](const ObjectView& c) {
    p->containers.push_back({.name = std::string(c.String({"name"})),
                             .limits = metadata::ReadResourceList(c, {"resources", "limits"}),
                             .requests = metadata::ReadResourceList(c, {"resources", "requests"})});
  });
  p->phase = v.String({"status", "phase"});
  p->reason = v.String({"status", "reason"});
  p->qos_class = v.String({"status", "qosClass"});
  // Container statuses are kept in a list of their own, apart from the specs; the two are related
  // by container name, not by index, and a pod not yet started may have specs without statuses.
  v.ForEachItem({"status", "containerStatuses"}, [&](const ObjectView& c) {
    ContainerStatus cs{.name = std::string(c.String({"name"})),
                       .image = std::string(c.String({"image"})),
                       .container_id = std::string(c.String({"containerID"})),
                       .ready = c.Bool({"ready"}).value_or(false),
                       .restart_count = c.Int({"restartCount"}).value_or(0),
                       .running = ReadState(c.At({"state", "running"})),
                       .waiting = ReadState(c.At({"state", "waiting"})),
                       .terminated = ReadState(c.At({"state", "terminated"}))};
    // The optional is set whenever a previous termination exists, even if its reason is empty, so
    // "never terminated" and "terminated without a reason" stay distinct.
    if (ObjectView last = c.At({"lastState", "terminated"})) {
      cs.last_terminated_reason = std::string(last.String({"reason"}));
    }
    // Strips the runtime prefix once here, so later users of the cached status see the bare ID.
    cs.container_id = container::StripContainerID(cs.container_id);
    // A bad image reference does not drop the container: name and tag stay empty and image_error
    // keeps the message for later use.
    if (Result<docker::ImageRef> img = docker::ParseImageName(cs.image); img.ok()) {
      cs.image_name = std::move(img->repository);
      cs.image_tag = std::move(img->tag);
    } else {
      cs.image_error = img.error().Message();
    }
    p->container_statuses.push_back(std::move(cs));
  });
  return p;
}

// These numbers are the metric's values, so changing one changes the meaning of exported data.
// Anything else gives 5, including "Unknown" and an empty phase.
int64_t PhaseToInt(std::string_view phase) {
  if (phase == "Pending") return 1;
  if (phase == "Running") return 2;
  if (phase == "Succeeded") return 3;
  if (phase == "Failed") return 4;
  return 5;
}

// The value is the position in the table plus one: "NodeLost" at index 2 gives 3. A new entry must
// not shift the existing ones, and the fallback 6 would collide with a sixth entry. An empty
// reason, usual for a healthy pod, also gives 6.
int64_t ReasonToInt(std::string_view reason) {
  constexpr std::string_view kReasons[] = {"Evicted", "NodeAffinity", "NodeLost", "Shutdown",
                                           "UnexpectedAdmissionError"};
  for (size_t i = 0; i < std::size(kReasons); ++i) {
    if (reason == kReasons[i]) return static_cast<int64_t>(i) + 1;
  }
  return 6;
}

void RecordMetrics(const Logger& log, metadata::MetricsBuilder& mb, const Pod& p, tcommon::Timestamp ts) {
  metadata::K8sPodEntity e(p.uid);
  e.SetK8sPodName(p.name);
  e.SetK8sPodQosClass(p.qos_class);
  e.SetK8sNamespaceName(p.ns);
  e.SetK8sNodeName(p.node_name);
  mb.RecordK8sPodPhaseDataPoint(ts, PhaseToInt(p.phase));
  mb.RecordK8sPodStatusReasonDataPoint(ts, ReasonToInt(p.reason));
  // The pod's points are emitted before the loop starts, which keeps them apart from what the
  // containers record into the same builder.
  metadata::EmitForEntity(mb, e);
  for (const ContainerSpec& c : p.containers) container::RecordSpecMetrics(log, mb, c, p, ts);
}

namespace {

// Returns the first owner of exactly this kind, case included, or nullptr. The pointer refers into
// the given vector and is valid only as long as that vector is alive and unchanged.
const k8sclient::OwnerReference* FindOwnerWithKind(const std::vector<k8sclient::OwnerReference>& owners,
                                                   std::string_view kind) {
  for (const k8sclient::OwnerReference& o : owners) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

// For a Deployment "web" with uid "u1" this gives kind "Deployment", the name "web" under both the
// general key and name_key, and "k8s.deployment.uid" = "u1".
std::map<std::string, std::string> GetWorkloadProperties(const k8sclient::OwnerReference& o,
                                                         const std::string& name_key) {
  return {{"k8s.workload.kind", o.kind},
          {"k8s.workload.name", o.name},
          {name_key, o.name},
          {"k8s." + metadata::Lower(o.kind) + ".uid", o.uid}};
}

// The properties of the pod's owner of `kind` and of that owner's own
// `parent_kind` owner, read from the owner's cache.
std::map<std::string, std::string> CollectOwnerProperties(const Pod& p, const metadata::Caches& caches,
                                                          std::string_view kind, std::string_view parent_kind,
                                                          const Logger& log) {
  const k8sclient::OwnerReference* owner = FindOwnerWithKind(p.owner_references, kind);
  if (owner == nullptr) return {};
  // The lookup uses the pod's own namespace, since an owner reference cannot point to a namespaced
  // object in another one. obj also keeps the cached object alive while parent points into it
  // below.
  k8sclient::ObjectPtr obj = metadata::GetObjectFromStore(p.ns, owner->name, caches);
  if (obj == nullptr) {
    log.Debug("Resource does not exist in store, properties from it will not be synced.",
              {{"k8s.pod.uid", p.uid}, {"k8s.job.uid", owner->uid}});
    return {};
  }
  // Only the common Meta part is needed to read the owner's references, so one function serves
  // both jobs and replica sets.
  const auto* m = dynamic_cast<const metadata::Meta*>(obj.get());
  if (m == nullptr) {
    log.Error(
        "Failed to get resource from store, properties from it will not be synced.",
        {{"k8s.pod.uid", p.uid}, {"k8s.job.uid", owner->uid}, {"error", "cannot cast object to " + std::string(kind)}});
    return {};
  }
  const std::string parent_lk = metadata::Lower(parent_kind);
  // The parent wins when there is one: a pod of ReplicaSet "web-5f" that belongs to Deployment
  // "web" reports the Deployment as its workload. A standalone ReplicaSet or Job is reported
  // itself. The parent's name and uid come from the reference, so the parent need not be cached.
  if (const k8sclient::OwnerReference* parent = FindOwnerWithKind(m->owner_references, parent_kind)) {
    return GetWorkloadProperties(*parent, metadata::GetOTelNameFromKind(parent_lk));
  }
  return GetWorkloadProperties(*owner, metadata::GetOTelNameFromKind(metadata::Lower(kind)));
}

// Overwrites keys already present, unlike std::map::merge or insert, which would keep the old
// value.
void Merge(std::map<std::string, std::string>& into, const std::map<std::string, std::string>& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

}  // namespace

metadata::Snapshot GetMetadata(const Pod& p, const metadata::Store& store, const Logger& log) {
  metadata::KubernetesMetadata md{.entity_type = "k8s.pod", .resource_id_key = "k8s.pod.uid", .resource_id = p.uid};
  auto& m = md.metadata;
  for (const auto& [k, v] : p.labels) m["k8s.pod.label." + k] = v;
  m["pod.creation_timestamp"] = p.creation_timestamp;
  m["k8s.pod.phase"] = p.phase.empty() ? "Unknown" : p.phase;
  if (!p.reason.empty()) m["k8s.pod.status_reason"] = p.reason;
  m["k8s.node.name"] = p.node_name;
  for (const k8sclient::OwnerReference& o : p.owner_references) {
    const std::string ok = metadata::Lower(o.kind);
    m[metadata::GetOTelNameFromKind(ok)] = o.name;
    m[metadata::GetOTelUIDFromKind(ok)] = o.uid;
    // ReplicaSet and Job are often intermediate owners, so the workload keys wait for the cache
    // lookups below, which can find the Deployment or CronJob above them. Other kinds count as the
    // workload directly; with several such owners the last one wins.
    if (o.kind != "ReplicaSet" && o.kind != "Job") {
      m["k8s.workload.kind"] = o.kind;
      m["k8s.workload.name"] = o.name;
    }
  }
  // A kind without caches in the store is skipped, and the pod's metadata simply lacks what that
  // kind would add.
  if (const metadata::Caches* services = store.Get(metadata::kServiceGVK)) {
    Merge(m, service::GetPodServiceTags(p, *services));
  }
  if (const metadata::Caches* jobs = store.Get(metadata::kJobGVK)) {
    Merge(m, CollectOwnerProperties(p, *jobs, "Job", "CronJob", log));
  }
  if (const metadata::Caches* rs = store.Get(metadata::kReplicaSetGVK)) {
    Merge(m, CollectOwnerProperties(p, *rs, "ReplicaSet", "Deployment", log));
  }
  // Written after the merges, so the pod's own namespace and name replace any value merged under
  // the same keys.
  m["k8s.namespace.name"] = p.ns;
  m["k8s.pod.name"] = p.name;
  metadata::Snapshot own = metadata::OneEntry(std::move(md));
  metadata::Snapshot containers;
  for (const ContainerStatus& cs : p.container_statuses) {
    metadata::KubernetesMetadata c = container::GetMetadata(p, cs, log);
    // The ID is copied first because c is moved from in the next statement, and an assignment
    // evaluates its right side before the key on the left.
    std::string id = c.resource_id;
    containers[id] = std::make_shared<const metadata::KubernetesMetadata>(std::move(c));
  }
  return metadata::MergeKubernetesMetadataMaps({&own, &containers});
}

}  // namespace quarnel::k8sclusterreceiver::pod
