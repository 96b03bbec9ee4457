#include "processor/resourcedetectionprocessor/internal/ec2/config.h"

namespace quarnel::resourcedetectionprocessor::ec2 {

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
          Field("host.type", &R::host_type)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.cloud_account_id, &c.cloud_availability_zone, &c.cloud_platform, &c.cloud_provider, &c.cloud_region,
        &c.host_id, &c.host_image_id, &c.host_name, &c.host_type}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("tags", &Config::tags),
          Field("resource_attributes", &Config::resource_attributes),
          Field("max_attempts", &Config::max_attempts),
          Field("max_backoff", &Config::max_backoff),
          Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata),
          Field("tags_from_imds", &Config::tags_from_imds),
          Field("imds_endpoint", &Config::imds_endpoint),
          Field("ec2_endpoint", &Config::ec2_endpoint)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::ec2
