/*
 * Reduces a cron job to the fields the receiver needs, then derives its metric point and its
 * metadata from that copy. Schedule and concurrency policy go only into the metadata, the number
 * of active jobs only into the metrics.
 */
#include "receiver/k8sclusterreceiver/internal/cronjob/cronjob.h"

namespace quarnel::k8sclusterreceiver::cronjob {

using k8sclient::ObjectView;

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto o = std::make_shared<CronJob>();
  metadata::TransformObjectMeta(v, *o);
  o->schedule = v.String({"spec", "schedule"});
  o->concurrency_policy = v.String({"spec", "concurrencyPolicy"});
  // Only the number of entries counts, not their content: two references in status.active give 2,
  // and an empty list leaves the initial 0.
  v.ForEachItem({"status", "active"}, [&](const ObjectView&) { ++o->active_jobs; });
  return o;
}

void RecordMetrics(metadata::MetricsBuilder& mb, const CronJob& o, tcommon::Timestamp ts) {
  metadata::K8sCronjobEntity e(o.uid);
  e.SetK8sCronjobName(o.name);
  e.SetK8sNamespaceName(o.ns);
  mb.RecordK8sCronjobActiveJobsDataPoint(ts, o.active_jobs);
  metadata::EmitForEntity(mb, e);
}

// Extends the generic metadata with two properties, then moves the record into a snapshot of one
// entry.
metadata::Snapshot GetMetadata(const CronJob& o) {
  metadata::KubernetesMetadata md = metadata::GetGenericMetadata(o, "CronJob");
  md.metadata["schedule"] = o.schedule;
  md.metadata["concurrency_policy"] = o.concurrency_policy;
  return metadata::OneEntry(std::move(md));
}

}  // namespace quarnel::k8sclusterreceiver::cronjob
