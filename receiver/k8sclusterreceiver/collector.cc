/*
 * Walks the cached cluster objects kind by kind and runs each through its kind's recorder. The
 * recorders share one metrics builder, which Parts empties into the emit function at intervals
 * when there is one. Node condition and allocatable gauges take another path: they gather in a
 * separate batch that joins the result at the end. Endpoint slices are only counted, and must be
 * walked before the services that use the counts.
 */
#include "receiver/k8sclusterreceiver/collector.h"

#include "receiver/k8sclusterreceiver/internal/clusterresourcequota/clusterresourcequota.h"
#include "receiver/k8sclusterreceiver/internal/cronjob/cronjob.h"
#include "receiver/k8sclusterreceiver/internal/daemonset/daemonset.h"
#include "receiver/k8sclusterreceiver/internal/deployment/deployment.h"
#include "receiver/k8sclusterreceiver/internal/hpa/hpa.h"
#include "receiver/k8sclusterreceiver/internal/jobs/jobs.h"
#include "receiver/k8sclusterreceiver/internal/namespace/namespace.h"
#include "receiver/k8sclusterreceiver/internal/node/node.h"
#include "receiver/k8sclusterreceiver/internal/persistentvolume/persistentvolume.h"
#include "receiver/k8sclusterreceiver/internal/persistentvolumeclaim/persistentvolumeclaim.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"
#include "receiver/k8sclusterreceiver/internal/replicaset/replicaset.h"
#include "receiver/k8sclusterreceiver/internal/replicationcontroller/replicationcontroller.h"
#include "receiver/k8sclusterreceiver/internal/resourcequota/resourcequota.h"
#include "receiver/k8sclusterreceiver/internal/service/service.h"
#include "receiver/k8sclusterreceiver/internal/statefulset/statefulset.h"
#include "receiver/k8sclusterreceiver/kinds.h"

namespace quarnel::k8sclusterreceiver {

// The store is kept by reference, so it must outlive the collector; the other arguments are moved
// in.
DataCollector::DataCollector(Logger log, std::string version, const metadata::Store& store,
                             std::vector<std::string> conditions, std::vector<std::string> allocatable,
                             metadata::MetricsBuilder mb)
    : log_(std::move(log)),
      version_(std::move(version)),
      store_(store),
      conditions_(std::move(conditions)),
      allocatable_(std::move(allocatable)),
      mb_(std::move(mb)) {}

namespace {

// Hands on the batch recorded so far every kObjectsPerPart objects, when
// there is an emit function.
class Parts {
 public:
  // Holds references only, so a Parts must not outlive the collection that made it.
  Parts(metadata::MetricsBuilder& mb, const Context& ctx, const scraper::EmitMetricsFunc& emit)
      : mb_(mb), ctx_(ctx), emit_(emit) {}
  // Called once after each object. With 2500 objects and parts of 1024, it emits after objects
  // 1024 and 2048, and the last 452 stay in the builder for the final batch. Without an emit
  // function the test stops at once and nothing is counted.
  void Recorded() {
    if (!emit_ || ++recorded_ % kObjectsPerPart != 0) return;
    tmetric::Metrics part = mb_.Emit();  // every object's entries already under their resources
    // A stretch of objects can record nothing, for example endpoint slices, which count towards a
    // part but only fill a map.
    if (part.ResourceMetrics().Len() == 0) return;
    (void)emit_(ctx_, std::move(part));  // the consumer's error is the emit function's to record
  }

 private:
  metadata::MetricsBuilder& mb_;
  const Context& ctx_;
  const scraper::EmitMetricsFunc& emit_;
  // Runs on across kinds, so one part can hold the end of one kind and the start of the next.
  size_t recorded_ = 0;
};

// Calls fn with every cached object of the kind that is of type T.
template <class T, class F>
void Each(const metadata::Store& store, const metadata::GVK& gvk, Parts& parts, F&& fn) {
  store.ForEach(gvk, [&](const k8sclient::ObjectPtr& o) {
    // An object cached under the kind but of another type is skipped and does not count towards a
    // part.
    if (const auto* t = dynamic_cast<const T*>(o.get())) {
      fn(*t);
      parts.Recorded();
    }
  });
}

}  // namespace

tmetric::Metrics DataCollector::CollectMetricData(tcommon::Timestamp ts, const Context& ctx,
                                                  const scraper::EmitMetricsFunc& emit) {
  // Filled by the node step alone. It lies outside the builder, so the parts never contain it, and
  // it stays whole until the end.
  tmetric::Metrics custom = tmetric::NewMetrics();
  metadata::MetricsBuilder& mb = mb_;
  // Must use the same builder as the recorders below, since its Emit is what hands on their
  // entries.
  Parts parts(mb, ctx, emit);
  Each<pod::Pod>(store_, kinds::kPod, parts, [&](const pod::Pod& p) { pod::RecordMetrics(log_, mb, p, ts); });
  Each<node::Node>(store_, kinds::kNode, parts, [&](const node::Node& n) {
    // A new resource builder for each node, used for the gauges that go to custom; the node's
    // other metrics go through mb.
    metadata::ResourceBuilder rb = mb.NewResourceBuilder();
    node::CustomMetrics(log_, version_, rb, n, conditions_, allocatable_, ts, custom.ResourceMetrics());
    node::RecordMetrics(mb, n, ts);
  });
  Each<k8snamespace::Namespace>(store_, kinds::kNamespace, parts,
                                [&](const auto& o) { k8snamespace::RecordMetrics(mb, o, ts); });
  Each<replicationcontroller::ReplicationController>(store_, kinds::kReplicationController, parts, [&](const auto& o) {
    replicationcontroller::RecordMetrics(mb, o, ts);
  });
  Each<resourcequota::ResourceQuota>(store_, kinds::kResourceQuota, parts,
                                     [&](const auto& o) { resourcequota::RecordMetrics(mb, o, ts); });
  Each<deployment::Deployment>(store_, kinds::kDeployment, parts,
                               [&](const auto& o) { deployment::RecordMetrics(mb, o, ts); });
  Each<replicaset::ReplicaSet>(store_, kinds::kReplicaSet, parts,
                               [&](const auto& o) { replicaset::RecordMetrics(mb, o, ts); });
  Each<daemonset::DaemonSet>(store_, kinds::kDaemonSet, parts,
                             [&](const auto& o) { daemonset::RecordMetrics(mb, o, ts); });
  Each<statefulset::StatefulSet>(store_, kinds::kStatefulSet, parts,
                                 [&](const auto& o) { statefulset::RecordMetrics(mb, o, ts); });
  Each<jobs::Job>(store_, kinds::kJob, parts, [&](const auto& o) { jobs::RecordMetrics(mb, o, ts); });
  Each<cronjob::CronJob>(store_, kinds::kCronJob, parts, [&](const auto& o) { cronjob::RecordMetrics(mb, o, ts); });
  Each<hpa::HorizontalPodAutoscaler>(store_, kinds::kHPA, parts, [&](const auto& o) { hpa::RecordMetrics(mb, o, ts); });
  Each<clusterresourcequota::ClusterResourceQuota>(store_, kinds::kClusterResourceQuota, parts, [&](const auto& o) {
    clusterresourcequota::RecordMetrics(mb, o, ts);
  });
  Each<persistentvolume::PersistentVolume>(store_, kinds::kPersistentVolume, parts,
                                           [&](const auto& o) { persistentvolume::RecordMetrics(mb, o, ts); });
  Each<persistentvolumeclaim::PersistentVolumeClaim>(store_, kinds::kPersistentVolumeClaim, parts, [&](const auto& o) {
    persistentvolumeclaim::RecordMetrics(mb, o, ts);
  });
  // Endpoint counts by service, filled from all the slices first. A service may have several
  // slices, so recording it before the walk is complete could miss some of its endpoints.
  std::map<std::string, service::EndpointCountsByKey> by_name;
  Each<service::EndpointSlice>(store_, kinds::kEndpointSlice, parts,
                               [&](const service::EndpointSlice& s) { service::CountEndpoints(s, by_name); });
  Each<service::Service>(store_, kinds::kService, parts, [&](const service::Service& s) {
    // The key is namespace and name, such as "default/web", because names are unique only within a
    // namespace. A service with no entry is still recorded, with null for its counts.
    auto it = by_name.find(s.ns + "/" + s.name);
    service::RecordMetrics(log_, mb, s, it == by_name.end() ? nullptr : &it->second, ts);
  });
  // Takes what was recorded since the last part, or everything when there was no emit function.
  tmetric::Metrics out = mb.Emit();
  // Appended after the builder's resources, which puts the node gauges last in the returned batch.
  custom.ResourceMetrics().MoveAndAppendTo(out.ResourceMetrics());
  return out;
}

}  // namespace quarnel::k8sclusterreceiver
