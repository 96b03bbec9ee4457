/*
 * Ties each watched kind to the resource it is listed from and to the transform of its own
 * package, in one table built on the first call. Code that starts from a group, version and kind
 * looks its row up by a linear scan of that table. Both functions hand out references into the
 * same static list, so they stay valid while the program runs and nothing is copied.
 */
#include "receiver/k8sclusterreceiver/kinds.h"

#include <stdexcept>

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

namespace quarnel::k8sclusterreceiver {

// The rows copy the GVK constants of the header, which are set up during static initialisation, so
// the first call belongs after that phase. Initialisation of the local static is thread-safe.
const std::vector<KindInfo>& AllKinds() {
  using R = k8sclient::Resource;
  // Nodes, namespaces, persistent volumes and cluster resource quotas carry both the false
  // resource argument and the trailing true for cluster_factory_only; a new cluster-scoped row
  // needs the two together.
  static const std::vector<KindInfo> all = {
      {kinds::kPod, R{"", "v1", "pods"}, pod::Transform},
      {kinds::kNode, R{"", "v1", "nodes", false}, node::Transform, true},
      {kinds::kNamespace, R{"", "v1", "namespaces", false}, k8snamespace::Transform, true},
      {kinds::kReplicationController, R{"", "v1", "replicationcontrollers"}, replicationcontroller::Transform},
      {kinds::kResourceQuota, R{"", "v1", "resourcequotas"}, resourcequota::Transform},
      {kinds::kService, R{"", "v1", "services"}, service::Transform},
      {kinds::kDaemonSet, R{"apps", "v1", "daemonsets"}, daemonset::Transform},
      {kinds::kDeployment, R{"apps", "v1", "deployments"}, deployment::Transform},
      {kinds::kReplicaSet, R{"apps", "v1", "replicasets"}, replicaset::Transform},
      {kinds::kStatefulSet, R{"apps", "v1", "statefulsets"}, statefulset::Transform},
      {kinds::kJob, R{"batch", "v1", "jobs"}, jobs::Transform},
      {kinds::kCronJob, R{"batch", "v1", "cronjobs"}, cronjob::Transform},
      {kinds::kHPA, R{"autoscaling", "v2", "horizontalpodautoscalers"}, hpa::Transform},
      {kinds::kEndpointSlice, R{"discovery.k8s.io", "v1", "endpointslices"}, service::TransformEndpointSlice},
      {kinds::kPersistentVolume, R{"", "v1", "persistentvolumes", false}, persistentvolume::Transform, true},
      {kinds::kPersistentVolumeClaim, R{"", "v1", "persistentvolumeclaims"}, persistentvolumeclaim::Transform},
      {kinds::kClusterResourceQuota, R{"quota.openshift.io", "v1", "clusterresourcequotas", false},
       clusterresourcequota::Transform, true},
  };
  return all;
}

// Throws std::logic_error when no row matches, so a GVK has to be in the table before it is passed
// here.
const KindInfo& KindOf(const metadata::GVK& gvk) {
  for (const KindInfo& k : AllKinds()) {
    if (k.gvk == gvk) return k;
  }
  throw std::logic_error("unknown kind " + gvk.kind);
}

}  // namespace quarnel::k8sclusterreceiver
