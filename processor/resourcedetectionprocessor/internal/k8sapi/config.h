// The `k8s_api` section (and the older `k8snode` one, of the same shape):
// how to reach the cluster API, which variable names this node, and the
// resource attributes.
//
//   k8s_api:
//     auth_type: serviceAccount        # also none, kubeConfig
//     node_from_env_var: MY_NODE_NAME  # empty: K8S_NODE_NAME
//     resource_attributes:
//       k8s.cluster.uid: {enabled: false}
//
// UpdateDefaults: "node name can't be found. Check the readme on how to set
// the required env variable".
#pragma once

#include <string>

#include "internal/k8sclient/config.h"
#include "processor/resourcedetectionprocessor/internal/k8sapi/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::k8sapi {

// The connection settings the cluster components share.
struct APIConfig {
  std::string auth_type{k8sclient::kAuthTypeServiceAccount};
  std::string context{};
  float kube_api_qps = 0;
  int kube_api_burst = 0;

  static cfgmap::FieldList<APIConfig> Fields();
  k8sclient::APIConfig ToClientConfig() const;
};

struct Config {
  APIConfig api_config{};
  std::string node_from_env_var{};
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
  // An empty node_from_env_var becomes "K8S_NODE_NAME"; fails when that
  // variable is unset or empty.
  Error UpdateDefaults();
};

}  // namespace quarnel::resourcedetectionprocessor::k8sapi
