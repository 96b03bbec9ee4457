// OpenShift cluster resource quotas (cached whole): the quota's limits and
// usage in total and per namespace it applies to. No metadata.
#pragma once

#include <string>
#include <vector>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::clusterresourcequota {

struct NamespaceQuota {
  std::string ns{};
  metadata::ResourceList hard{};
  metadata::ResourceList used{};
};

struct ClusterResourceQuota : metadata::Meta {
  metadata::ResourceList hard{};
  metadata::ResourceList used{};
  std::vector<NamespaceQuota> namespaces{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const ClusterResourceQuota& o, tcommon::Timestamp ts);

}  // namespace quarnel::k8sclusterreceiver::clusterresourcequota
