/*
 * Keeps four node counts of a daemon set's status and reports them as metric points, with generic
 * metadata beside them. Transform fills the cached object; RecordMetrics and GetMetadata read
 * nothing but that object.
 */
#include "receiver/k8sclusterreceiver/internal/daemonset/daemonset.h"

namespace quarnel::k8sclusterreceiver::daemonset {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<DaemonSet>();
  metadata::TransformObjectMeta(v, *o);
  // A count missing from the status is taken as 0, so a daemon set without any status yet still
  // records all four points, each 0.
  o->current_scheduled = v.Int({"status", "currentNumberScheduled"}).value_or(0);
  o->desired_scheduled = v.Int({"status", "desiredNumberScheduled"}).value_or(0);
  o->misscheduled = v.Int({"status", "numberMisscheduled"}).value_or(0);
  o->ready = v.Int({"status", "numberReady"}).value_or(0);
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const DaemonSet& o, tcommon::Timestamp ts) {
  metadata::K8sDaemonsetEntity e(o.uid);
  e.SetK8sDaemonsetName(o.name);
  e.SetK8sNamespaceName(o.ns);
  mb.RecordK8sDaemonsetCurrentScheduledNodesDataPoint(ts, o.current_scheduled);
  mb.RecordK8sDaemonsetDesiredScheduledNodesDataPoint(ts, o.desired_scheduled);
  mb.RecordK8sDaemonsetMisscheduledNodesDataPoint(ts, o.misscheduled);
  mb.RecordK8sDaemonsetReadyNodesDataPoint(ts, o.ready);
  // Comes after the four points, since it emits what was recorded for this daemon set under its
  // entity.
  metadata::EmitForEntity(mb, e);
}

// No properties of its own are added to the generic ones; the node counts appear as metrics only.
metadata::Snapshot GetMetadata(const DaemonSet& o) {
  return metadata::OneEntry(metadata::GetGenericMetadata(o, "DaemonSet"));
}

}  // namespace quarnel::k8sclusterreceiver::daemonset
