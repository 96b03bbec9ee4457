#include "processor/resourcedetectionprocessor/internal/eks/config.h"
#include "processor/resourcedetectionprocessor/internal/eks/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::eks {

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("resource_attributes", &Config::resource_attributes),
          Field("node_from_env_var", &Config::node_from_env_var), Field("imds_endpoint", &Config::imds_endpoint),
          Field("ec2_endpoint", &Config::ec2_endpoint)};
}

}  // namespace quarnel::resourcedetectionprocessor::eks
