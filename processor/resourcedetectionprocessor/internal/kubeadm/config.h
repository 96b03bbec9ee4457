// The `kubeadm` section: how to reach the cluster API and the resource
// attributes.
//
//   kubeadm:
//     auth_type: serviceAccount
//     resource_attributes:
//       k8s.cluster.uid: {enabled: false}
#pragma once

#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"
#include "processor/resourcedetectionprocessor/internal/kubeadm/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::kubeadm {

struct Config {
  k8sapi::APIConfig api_config{};
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::kubeadm
