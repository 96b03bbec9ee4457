/*
 * Copies an autoscaler's replica bounds, replica counts and scale target from the API view, and
 * builds its metric points and metadata from the copy. The target is attached to the entity as
 * attributes, so the replica points can be related to the workload being scaled.
 */
#include "receiver/k8sclusterreceiver/internal/hpa/hpa.h"

namespace quarnel::k8sclusterreceiver::hpa {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<HorizontalPodAutoscaler>();
  metadata::TransformObjectMeta(v, *o);
  // Kept optional so that "not given" differs from a given 0; the three counts below fall back to
  // 0 and are always recorded. With maxReplicas 5 and nothing else set, the points are max 5,
  // current 0 and desired 0.
  o->min_replicas = v.Int({"spec", "minReplicas"});
  o->max_replicas = v.Int({"spec", "maxReplicas"}).value_or(0);
  o->current_replicas = v.Int({"status", "currentReplicas"}).value_or(0);
  o->desired_replicas = v.Int({"status", "desiredReplicas"}).value_or(0);
  o->target_api_version = v.String({"spec", "scaleTargetRef", "apiVersion"});
  o->target_kind = v.String({"spec", "scaleTargetRef", "kind"});
  o->target_name = v.String({"spec", "scaleTargetRef", "name"});
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const HorizontalPodAutoscaler& o, tcommon::Timestamp ts) {
  metadata::K8sHpaEntity e(o.uid);
  e.SetK8sHpaName(o.name);
  e.SetK8sNamespaceName(o.ns);
  e.SetK8sHpaScaletargetrefApiversion(o.target_api_version);
  e.SetK8sHpaScaletargetrefKind(o.target_kind);
  e.SetK8sHpaScaletargetrefName(o.target_name);
  mb.RecordK8sHpaMaxReplicasDataPoint(ts, o.max_replicas);
  // No spec.minReplicas (never one from an API server): no min point.
  if (o.min_replicas) mb.RecordK8sHpaMinReplicasDataPoint(ts, *o.min_replicas);
  mb.RecordK8sHpaCurrentReplicasDataPoint(ts, o.current_replicas);
  mb.RecordK8sHpaDesiredReplicasDataPoint(ts, o.desired_replicas);
  metadata::EmitForEntity(mb, e);
}

// The kind passed on is the short "HPA", not the API's HorizontalPodAutoscaler; the scale target
// is not part of the metadata.
metadata::Snapshot GetMetadata(const HorizontalPodAutoscaler& o) {
  return metadata::OneEntry(metadata::GetGenericMetadata(o, "HPA"));
}

}  // namespace quarnel::k8sclusterreceiver::hpa
