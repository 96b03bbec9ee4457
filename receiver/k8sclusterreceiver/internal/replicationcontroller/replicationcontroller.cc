/*
 * Keeps the desired and available pod counts of a replication controller, reports them as two
 * points on its entity, and leaves its metadata to the generic helper.
 */
#include "receiver/k8sclusterreceiver/internal/replicationcontroller/replicationcontroller.h"

namespace quarnel::k8sclusterreceiver::replicationcontroller {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<ReplicationController>();
  metadata::TransformObjectMeta(v, *o);
  o->replicas = v.Int({"spec", "replicas"});
  // The API omits this count when it is zero, so absent is read as 0, unlike the desired count
  // above, which stays unset.
  o->available = v.Int({"status", "availableReplicas"}).value_or(0);
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const ReplicationController& o, tcommon::Timestamp ts) {
  metadata::K8sReplicationcontrollerEntity e(o.uid);
  e.SetK8sReplicationcontrollerName(o.name);
  e.SetK8sNamespaceName(o.ns);
  // An unset desired count ends the call before any point is recorded or emitted; a count of 0 is
  // reported as usual.
  if (!o.replicas) return;
  mb.RecordK8sReplicationControllerDesiredDataPoint(ts, *o.replicas);
  mb.RecordK8sReplicationControllerAvailableDataPoint(ts, o.available);
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const ReplicationController& o) {
  return metadata::OneEntry(metadata::GetGenericMetadata(o, "ReplicationController"));
}

}  // namespace quarnel::k8sclusterreceiver::replicationcontroller
