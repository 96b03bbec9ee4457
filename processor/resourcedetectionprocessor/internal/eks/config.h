// The `eks` section and its resource attributes (only cloud.platform and
// cloud.provider on by default).
//
//   eks:
//     node_from_env_var: K8S_NODE_NAME   # the variable holding the node's name
//     imds_endpoint: http://169.254.169.254
//     ec2_endpoint: ""                   # empty: https://ec2.<region>.amazonaws.com
//     resource_attributes:
//       k8s.cluster.name: {enabled: true}
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/eks/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::eks {

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();
  std::string node_from_env_var;
  std::string imds_endpoint = "http://169.254.169.254";
  std::string ec2_endpoint;

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::eks
