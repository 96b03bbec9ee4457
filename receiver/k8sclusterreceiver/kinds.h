// The kinds the cluster receiver watches: the group, version and kind of
// each cache in the Store, the resource it is listed from and the
// reduction applied before caching.
#pragma once

#include <string>
#include <vector>

#include "internal/k8sclient/client.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"

namespace quarnel::k8sclusterreceiver {

namespace kinds {
inline const metadata::GVK kPod{"", "v1", "Pod"};
inline const metadata::GVK kNode{"", "v1", "Node"};
inline const metadata::GVK kNamespace{"", "v1", "Namespace"};
inline const metadata::GVK kReplicationController{"", "v1", "ReplicationController"};
inline const metadata::GVK kResourceQuota{"", "v1", "ResourceQuota"};
inline const metadata::GVK kService = metadata::kServiceGVK;
inline const metadata::GVK kDaemonSet{"apps", "v1", "DaemonSet"};
inline const metadata::GVK kDeployment{"apps", "v1", "Deployment"};
inline const metadata::GVK kReplicaSet = metadata::kReplicaSetGVK;
inline const metadata::GVK kStatefulSet{"apps", "v1", "StatefulSet"};
inline const metadata::GVK kJob = metadata::kJobGVK;
inline const metadata::GVK kCronJob{"batch", "v1", "CronJob"};
inline const metadata::GVK kHPA{"autoscaling", "v2", "HorizontalPodAutoscaler"};
inline const metadata::GVK kEndpointSlice{"discovery.k8s.io", "v1", "EndpointSlice"};
inline const metadata::GVK kPersistentVolume{"", "v1", "PersistentVolume"};
inline const metadata::GVK kPersistentVolumeClaim{"", "v1", "PersistentVolumeClaim"};
// Filed under the group "quota"; served by the API group quota.openshift.io.
inline const metadata::GVK kClusterResourceQuota{"quota", "v1", "ClusterResourceQuota"};
}  // namespace kinds

struct KindInfo {
  metadata::GVK gvk{};
  k8sclient::Resource resource{};
  k8sclient::Transform transform{};
  bool cluster_factory_only = false;  // nodes, namespaces, persistent volumes
};

// Every kind of the receiver, the cluster resource quotas last.
const std::vector<KindInfo>& AllKinds();
const KindInfo& KindOf(const metadata::GVK& gvk);

}  // namespace quarnel::k8sclusterreceiver
