/*
 * Caches a replica set's desired and available pod counts and turns them into two metric points,
 * with metadata taken from the generic helper.
 */
#include "receiver/k8sclusterreceiver/internal/replicaset/replicaset.h"

namespace quarnel::k8sclusterreceiver::replicaset {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<ReplicaSet>();
  metadata::TransformObjectMeta(v, *o);
  // Left optional so that a missing spec value is not mistaken for a replica set scaled to 0.
  o->replicas = v.Int({"spec", "replicas"});
  o->available = v.Int({"status", "availableReplicas"}).value_or(0);
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const ReplicaSet& o, tcommon::Timestamp ts) {
  metadata::K8sReplicasetEntity e(o.uid);
  e.SetK8sReplicasetName(o.name);
  e.SetK8sNamespaceName(o.ns);
  // Without a desired count neither point is recorded nor anything emitted, even if available is
  // known.
  if (!o.replicas) return;
  mb.RecordK8sReplicasetDesiredDataPoint(ts, *o.replicas);
  mb.RecordK8sReplicasetAvailableDataPoint(ts, o.available);
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const ReplicaSet& o) {
  return metadata::OneEntry(metadata::GetGenericMetadata(o, "ReplicaSet"));
}

}  // namespace quarnel::k8sclusterreceiver::replicaset
