/*
 * Reduces a raw Job to the pod counts worth caching, then serves two readers from that reduced
 * object: one turns it into data points for a single job entity, the other into a one-entry
 * metadata snapshot.
 */
#include "receiver/k8sclusterreceiver/internal/jobs/jobs.h"

namespace quarnel::k8sclusterreceiver::jobs {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<Job>();
  metadata::TransformObjectMeta(v, *o);
  // The two spec fields stay optional, so an absent one yields no data point later. Absent status
  // counters become 0 and are still reported, so a job without active pods shows 0 rather than a
  // gap.
  o->parallelism = v.Int({"spec", "parallelism"});
  o->completions = v.Int({"spec", "completions"});
  o->active = v.Int({"status", "active"}).value_or(0);
  o->succeeded = v.Int({"status", "succeeded"}).value_or(0);
  o->failed = v.Int({"status", "failed"}).value_or(0);
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const Job& o, tcommon::Timestamp ts) {
  metadata::K8sJobEntity e(o.uid);
  e.SetK8sJobName(o.name);
  e.SetK8sNamespaceName(o.ns);
  mb.RecordK8sJobActivePodsDataPoint(ts, o.active);
  mb.RecordK8sJobFailedPodsDataPoint(ts, o.failed);
  mb.RecordK8sJobSuccessfulPodsDataPoint(ts, o.succeeded);
  if (o.completions) mb.RecordK8sJobDesiredSuccessfulPodsDataPoint(ts, *o.completions);
  if (o.parallelism) mb.RecordK8sJobMaxParallelPodsDataPoint(ts, *o.parallelism);
  metadata::EmitForEntity(mb, e);
}

metadata::Snapshot GetMetadata(const Job& o) { return metadata::OneEntry(metadata::GetGenericMetadata(o, "Job")); }

}  // namespace quarnel::k8sclusterreceiver::jobs
