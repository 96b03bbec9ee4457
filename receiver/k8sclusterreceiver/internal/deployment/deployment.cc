/*
 * Caches a deployment's wanted and available replicas and turns them into metric points and
 * metadata. The two counts treat absence differently: a missing wanted count stays unset, a
 * missing available count becomes 0.
 */
#include "receiver/k8sclusterreceiver/internal/deployment/deployment.h"

namespace quarnel::k8sclusterreceiver::deployment {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<Deployment>();
  metadata::TransformObjectMeta(v, *o);
  o->replicas = v.Int({"spec", "replicas"});
  // The API omits this count when it is zero, so absence means none available: spec.replicas 3
  // without status.availableReplicas records desired 3 and available 0.
  o->available = v.Int({"status", "availableReplicas"}).value_or(0);
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const Deployment& o, tcommon::Timestamp ts) {
  metadata::K8sDeploymentEntity e(o.uid);
  e.SetK8sDeploymentName(o.name);
  e.SetK8sNamespaceName(o.ns);
  // A deployment without spec.replicas (never one from an API server) records no desired point.
  if (o.replicas) mb.RecordK8sDeploymentDesiredDataPoint(ts, *o.replicas);
  mb.RecordK8sDeploymentAvailableDataPoint(ts, o.available);
  metadata::EmitForEntity(mb, e);
}

// The deployment's name is added to the generic metadata under the k8s.deployment.name key.
metadata::Snapshot GetMetadata(const Deployment& o) {
  metadata::KubernetesMetadata md = metadata::GetGenericMetadata(o, "Deployment");
  md.metadata["k8s.deployment.name"] = o.name;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::deployment
