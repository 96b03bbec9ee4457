#include "processor/resourcedetectionprocessor/internal/eks/config.h"

namespace quarnel::resourcedetectionprocessor::eks {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("cloud.account.id", &R::cloud_account_id),
          Field("cloud.availability_zone", &R::cloud_availability_zone),
          Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("cloud.region", &R::cloud_region),
          Field("host.id", &R::host_id),
          Field("host.image.id", &R::host_image_id),
          Field("host.name", &R::host_name),
          Field("host.type", &R::host_type),
          Field("k8s.cluster.name", &R::k8s_cluster_name)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  c.cloud_platform.enabled = true;
  c.cloud_provider.enabled = true;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("resource_attributes", &Config::resource_attributes),
          Field("node_from_env_var", &Config::node_from_env_var), Field("imds_endpoint", &Config::imds_endpoint),
          Field("ec2_endpoint", &Config::ec2_endpoint)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::eks
