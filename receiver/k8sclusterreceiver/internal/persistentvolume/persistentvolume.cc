/*
 * Turns a Kubernetes persistent volume into a cached PersistentVolume, then into metric points and
 * a metadata entry. Transform reads the API object once; RecordMetrics and GetMetadata work only
 * from the struct it filled, so a field they need has to be copied there first. Both identify the
 * volume by its uid.
 */
#include "receiver/k8sclusterreceiver/internal/persistentvolume/persistentvolume.h"

namespace quarnel::k8sclusterreceiver::persistentvolume {

using k8sclient::ObjectView;

// Matches by prefix, so longer keys that begin with this text are dropped too. kubectl stores a
// full JSON copy of the applied object under it, which would bloat the cache and the metadata.
bool ShouldSkipAnnotation(std::string_view key) {
  return key.starts_with("kubectl.kubernetes.io/last-applied-configuration");
}

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto pv = std::make_shared<PersistentVolume>();
  metadata::TransformObjectMeta(v, *pv);
  v.At({"metadata"}).ForEachField({"annotations"}, [&](std::string_view k, const ObjectView& val) {
    if (!ShouldSkipAnnotation(k)) pv->annotations.emplace(k, val.String());
  });
  pv->capacity = metadata::ReadResourceList(v, {"spec", "capacity"});
  pv->reclaim_policy = v.String({"spec", "persistentVolumeReclaimPolicy"});
  pv->storage_class = v.String({"spec", "storageClassName"});
  // claim_ref stays nullopt when the spec names no claim, which keeps "no claim" apart from a
  // claim with empty fields.
  if (ObjectView c = v.At({"spec", "claimRef"})) {
    pv->claim_ref = ClaimRef{.name = std::string(c.String({"name"})),
                             .ns = std::string(c.String({"namespace"})),
                             .uid = std::string(c.String({"uid"}))};
  }
  pv->phase = v.String({"status", "phase"});
  return pv;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const PersistentVolume& pv, tcommon::Timestamp ts) {
  metadata::K8sPersistentvolumeEntity e(pv.uid);
  e.SetK8sPersistentvolumeName(pv.name);
  if (!pv.storage_class.empty()) e.SetK8sStorageclassName(pv.storage_class);
  if (!pv.reclaim_policy.empty()) e.SetK8sPersistentvolumeReclaimPolicy(pv.reclaim_policy);
  using Phase = metadata::AttributeK8sPersistentvolumeStatusPhase;
  // One point per phase, 1 for the current one and 0 for the rest: with "Bound", only that phase's
  // point is 1. A phase text that matches none gives all zeros. The loop needs the enum values
  // from kPending to kFailed to be contiguous.
  for (int i = static_cast<int>(Phase::kPending); i <= static_cast<int>(Phase::kFailed); ++i) {
    const auto ph = static_cast<Phase>(i);
    mb.RecordK8sPersistentvolumeStatusPhaseDataPoint(ts, pv.phase == metadata::String(ph) ? 1 : 0, ph);
  }
  // Without a "storage" entry no capacity point is recorded, rather than a misleading 0.
  if (auto it = pv.capacity.find("storage"); it != pv.capacity.end()) {
    mb.RecordK8sPersistentvolumeStorageCapacityDataPoint(ts, it->second.Value());
  }
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const PersistentVolume& pv) {
  metadata::KubernetesMetadata md{
      .entity_type = "k8s.persistentvolume", .resource_id_key = "k8s.persistentvolume.uid", .resource_id = pv.uid};
  auto& m = md.metadata;
  m[metadata::GetOTelNameFromKind("persistentvolume")] = pv.name;
  m["k8s.persistentvolume.creation_timestamp"] = pv.creation_timestamp;
  // A label tier=gold becomes "k8s.persistentvolume.label.tier" = "gold"; the prefix keeps
  // user-chosen keys from overwriting the fixed ones above.
  for (const auto& [k, v] : pv.labels) m["k8s.persistentvolume.label." + k] = v;
  for (const auto& [k, v] : pv.annotations) m["k8s.persistentvolume.annotation." + k] = v;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::persistentvolume
