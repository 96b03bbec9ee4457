/*
 * Caches a resource quota's limits and usage and records one point for each resource in each list,
 * all on the quota's entity.
 */
#include "receiver/k8sclusterreceiver/internal/resourcequota/resourcequota.h"

namespace quarnel::k8sclusterreceiver::resourcequota {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<ResourceQuota>();
  metadata::TransformObjectMeta(v, *o);
  // Both lists come from the status: its hard limits are the enforced ones, which can lag behind
  // the spec after an edit.
  o->hard = metadata::ReadResourceList(v, {"status", "hard"});
  o->used = metadata::ReadResourceList(v, {"status", "used"});
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const ResourceQuota& o, tcommon::Timestamp ts) {
  metadata::K8sResourcequotaEntity e(o.uid);
  e.SetK8sResourcequotaName(o.name);
  e.SetK8sNamespaceName(o.ns);
  // The lists are walked independently, so a resource found in only one of them still gets its
  // point there.
  for (const auto& [name, q] : o.hard)
    mb.RecordK8sResourceQuotaHardLimitDataPoint(ts, metadata::QuotaValue(name, q), name);
  for (const auto& [name, q] : o.used) mb.RecordK8sResourceQuotaUsedDataPoint(ts, metadata::QuotaValue(name, q), name);
  metadata::EmitForEntity(mb, e);
}

}  // namespace quarnel::k8sclusterreceiver::resourcequota
