/*
 * Keeps the phase of a namespace next to its shared metadata, and reports it as a number in the
 * metrics and as lowercase text in the metadata snapshot.
 */
#include "receiver/k8sclusterreceiver/internal/namespace/namespace.h"

namespace quarnel::k8sclusterreceiver::k8snamespace {

using k8sclient::ObjectView;

// The match is exact and case-sensitive, so "Terminating" gives 0, as would "active".
int64_t PhaseValue(std::string_view phase) {
  if (phase == "Active") return 1;
  return phase.empty() ? -1 : 0;
}

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<Namespace>();
  metadata::TransformObjectMeta(v, *o);
  o->phase = v.String({"status", "phase"});
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const Namespace& o, tcommon::Timestamp ts) {
  metadata::K8sNamespaceEntity e(o.uid);
  e.SetK8sNamespaceName(o.name);
  mb.RecordK8sNamespacePhaseDataPoint(ts, PhaseValue(o.phase));
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const Namespace& o) {
  metadata::KubernetesMetadata md{
      .entity_type = "k8s.namespace", .resource_id_key = "k8s.namespace.uid", .resource_id = o.uid};
  md.metadata["k8s.namespace.name"] = o.name;
  // An empty phase is spelled out as "unknown" here, where the metric has -1; "Active" becomes
  // "active".
  md.metadata["k8s.namespace.phase"] = o.phase.empty() ? "unknown" : metadata::Lower(o.phase);
  md.metadata["k8s.namespace.creation_timestamp"] = o.creation_timestamp;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::k8snamespace
