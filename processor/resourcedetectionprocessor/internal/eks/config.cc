/*
 * Maps the keys of the `eks` section onto Config and gives each its help text. The three string
 * settings are read when NewDetector builds its clients, so they are fixed for the detector's
 * lifetime. `node_from_env_var` holds a variable's name, not the node's.
 */
#include "processor/resourcedetectionprocessor/internal/eks/config.h"
#include "processor/resourcedetectionprocessor/internal/eks/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::eks {

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {
      Field("resource_attributes", &Config::resource_attributes)
          .Doc("Which of the detector's resource attributes are set."),
      Field("node_from_env_var", &Config::node_from_env_var).Doc("Environment variable that holds the node's name."),
      Field("imds_endpoint", &Config::imds_endpoint)
          .Doc("URL of the instance metadata service; empty takes the well-known address."),
      Field("ec2_endpoint", &Config::ec2_endpoint).Doc("URL of the EC2 API; empty takes the region's.")};
}

}  // namespace quarnel::resourcedetectionprocessor::eks
