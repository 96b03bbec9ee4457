/*
 * Caches a stateful set's pod counts and revisions; the counts become metric points on its entity,
 * while the revisions go only into its metadata.
 */
#include "receiver/k8sclusterreceiver/internal/statefulset/statefulset.h"

namespace quarnel::k8sclusterreceiver::statefulset {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<StatefulSet>();
  metadata::TransformObjectMeta(v, *o);
  o->replicas = v.Int({"spec", "replicas"});
  // Status counts that are missing are read as 0, whereas the desired count stays unset so that
  // RecordMetrics can tell it from a real 0.
  o->ready = v.Int({"status", "readyReplicas"}).value_or(0);
  o->current = v.Int({"status", "currentReplicas"}).value_or(0);
  o->updated = v.Int({"status", "updatedReplicas"}).value_or(0);
  o->available = v.Int({"status", "availableReplicas"}).value_or(0);
  o->current_revision = v.String({"status", "currentRevision"});
  o->update_revision = v.String({"status", "updateRevision"});
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const StatefulSet& o, tcommon::Timestamp ts) {
  metadata::K8sStatefulsetEntity e(o.uid);
  e.SetK8sStatefulsetName(o.name);
  e.SetK8sNamespaceName(o.ns);
  // Nothing is recorded or emitted without a desired count, so the five points appear together or
  // not at all.
  if (!o.replicas) return;
  mb.RecordK8sStatefulsetDesiredPodsDataPoint(ts, *o.replicas);
  mb.RecordK8sStatefulsetReadyPodsDataPoint(ts, o.ready);
  mb.RecordK8sStatefulsetCurrentPodsDataPoint(ts, o.current);
  mb.RecordK8sStatefulsetUpdatedPodsDataPoint(ts, o.updated);
  mb.RecordK8sStatefulsetPodAvailableDataPoint(ts, o.available);
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const StatefulSet& o) {
  metadata::KubernetesMetadata md = metadata::GetGenericMetadata(o, "StatefulSet");
  // Added to the generic metadata under keys without a "k8s." prefix. The two revisions differ
  // while a rolling update is in progress.
  md.metadata["current_revision"] = o.current_revision;
  md.metadata["update_revision"] = o.update_revision;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::statefulset
