// The `kubeadm` section: how to reach the cluster API and the resource
// attributes.
//
//   kubeadm:
//     auth_type: serviceAccount
//     resource_attributes:
//       k8s.cluster.uid: {enabled: false}
#pragma once

#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"

namespace quarnel::resourcedetectionprocessor::kubeadm {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig k8s_cluster_name{.enabled = true};
  ResourceAttributeConfig k8s_cluster_uid{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  k8sapi::APIConfig api_config{};
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::kubeadm
