/*
 * Turns an OpenShift cluster resource quota into a cached object and that object into metric
 * points. Transform copies the totals and the per-namespace figures out of the API view;
 * RecordMetrics later works from the copy alone and ends by emitting the points for the quota's
 * entity.
 */
#include "receiver/k8sclusterreceiver/internal/clusterresourcequota/clusterresourcequota.h"

namespace quarnel::k8sclusterreceiver::clusterresourcequota {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<ClusterResourceQuota>();
  metadata::TransformObjectMeta(v, *o);
  o->hard = metadata::ReadResourceList(v, {"status", "total", "hard"});
  o->used = metadata::ReadResourceList(v, {"status", "total", "used"});
  // One entry per item of status.namespaces; the paths inside the callback are relative to that
  // item, not to the quota.
  v.ForEachItem({"status", "namespaces"}, [&](const ObjectView& n) {
    o->namespaces.push_back({.ns = std::string(n.String({"namespace"})),
                             .hard = metadata::ReadResourceList(n, {"status", "hard"}),
                             .used = metadata::ReadResourceList(n, {"status", "used"})});
  });
  return o;
}

// Points follow the resources listed: two namespaces with limits on cpu and pods give four applied
// limit points, and an empty list gives none. QuotaValue takes the resource name as well as the
// quantity, so the conversion can depend on the resource.
void RecordMetrics(metadata::MetricsBuilder& mb, const ClusterResourceQuota& o, tcommon::Timestamp ts) {
  metadata::OpenshiftClusterquotaEntity e(o.uid);
  e.SetOpenshiftClusterquotaName(o.name);
  for (const auto& [name, q] : o.hard)
    mb.RecordOpenshiftClusterquotaLimitDataPoint(ts, metadata::QuotaValue(name, q), name);
  for (const auto& [name, q] : o.used)
    mb.RecordOpenshiftClusterquotaUsedDataPoint(ts, metadata::QuotaValue(name, q), name);
  for (const NamespaceQuota& n : o.namespaces) {
    for (const auto& [name, q] : n.hard) {
      mb.RecordOpenshiftAppliedclusterquotaLimitDataPoint(ts, metadata::QuotaValue(name, q), n.ns, name);
    }
    for (const auto& [name, q] : n.used) {
      mb.RecordOpenshiftAppliedclusterquotaUsedDataPoint(ts, metadata::QuotaValue(name, q), n.ns, name);
    }
  }
  metadata::EmitForEntity(mb, e);
}

}  // namespace quarnel::k8sclusterreceiver::clusterresourcequota
