/*
 * Reduces a persistent volume claim to the fields worth caching and derives its metric points and
 * metadata entry from them. Transform fills a PersistentVolumeClaim from the API object, and the
 * other two functions read nothing but that struct. The annotation filter is shared with the
 * persistent volume code, so a change there alters what is kept here as well.
 */
#include "receiver/k8sclusterreceiver/internal/persistentvolumeclaim/persistentvolumeclaim.h"

#include "receiver/k8sclusterreceiver/internal/persistentvolume/persistentvolume.h"

namespace quarnel::k8sclusterreceiver::persistentvolumeclaim {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto c = std::make_shared<PersistentVolumeClaim>();
  metadata::TransformObjectMeta(v, *c);
  v.At({"metadata"}).ForEachField({"annotations"}, [&](std::string_view k, const ObjectView& val) {
    if (!persistentvolume::ShouldSkipAnnotation(k)) c->annotations.emplace(k, val.String());
  });
  // Limits and requests come from the spec, what was asked for; capacity below comes from the
  // status, what was actually granted. The two can differ, for instance while a resize is under
  // way.
  c->limits = metadata::ReadResourceList(v, {"spec", "resources", "limits"});
  c->requests = metadata::ReadResourceList(v, {"spec", "resources", "requests"});
  c->volume_name = v.String({"spec", "volumeName"});
  // An absent class stays nullopt while an explicit "" is kept as an empty string, because
  // Kubernetes treats them differently: absent may get the default class, "" asks for none.
  if (ObjectView sc = v.At({"spec", "storageClassName"})) c->storage_class = std::string(sc.String());
  c->phase = v.String({"status", "phase"});
  c->capacity = metadata::ReadResourceList(v, {"status", "capacity"});
  return c;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const PersistentVolumeClaim& c, tcommon::Timestamp ts) {
  metadata::K8sPersistentvolumeclaimEntity e(c.uid);
  e.SetK8sPersistentvolumeclaimName(c.name);
  e.SetK8sNamespaceName(c.ns);
  // Absent and empty classes are alike here: neither sets the attribute.
  if (c.storage_class && !c.storage_class->empty()) e.SetK8sStorageclassName(*c.storage_class);
  using Phase = metadata::AttributeK8sPersistentvolumeclaimStatusPhase;
  // Walks the enum by value, so kPending to kLost must stay contiguous. A "Bound" claim gives 1
  // for that phase and 0 for the others.
  for (int i = static_cast<int>(Phase::kPending); i <= static_cast<int>(Phase::kLost); ++i) {
    const auto ph = static_cast<Phase>(i);
    mb.RecordK8sPersistentvolumeclaimStatusPhaseDataPoint(ts, c.phase == metadata::String(ph) ? 1 : 0, ph);
  }
  // Request and capacity are looked up separately, so a claim that has a request but no capacity
  // yet still reports the request.
  if (auto it = c.requests.find("storage"); it != c.requests.end()) {
    mb.RecordK8sPersistentvolumeclaimStorageRequestDataPoint(ts, it->second.Value());
  }
  if (auto it = c.capacity.find("storage"); it != c.capacity.end()) {
    mb.RecordK8sPersistentvolumeclaimStorageCapacityDataPoint(ts, it->second.Value());
  }
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const PersistentVolumeClaim& c) {
  metadata::KubernetesMetadata md{.entity_type = "k8s.persistentvolumeclaim",
                                  .resource_id_key = "k8s.persistentvolumeclaim.uid",
                                  .resource_id = c.uid};
  auto& m = md.metadata;
  m[metadata::GetOTelNameFromKind("persistentvolumeclaim")] = c.name;
  m[metadata::GetOTelNameFromKind("namespace")] = c.ns;
  m["k8s.persistentvolumeclaim.creation_timestamp"] = c.creation_timestamp;
  // The volume name links the claim to its volume; it is empty until the claim is bound or names a
  // volume itself, and then the key is left out.
  if (!c.volume_name.empty()) m["k8s.persistentvolume.name"] = c.volume_name;
  for (const auto& [k, v] : c.labels) m["k8s.persistentvolumeclaim.label." + k] = v;
  for (const auto& [k, v] : c.annotations) m["k8s.persistentvolumeclaim.annotation." + k] = v;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::persistentvolumeclaim
