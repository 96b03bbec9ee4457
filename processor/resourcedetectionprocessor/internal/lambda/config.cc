#include "processor/resourcedetectionprocessor/internal/lambda/config.h"

namespace quarnel::resourcedetectionprocessor::lambda {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("aws.log.group.names", &R::aws_log_group_names),
          Field("aws.log.stream.names", &R::aws_log_stream_names),
          Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("cloud.region", &R::cloud_region),
          Field("faas.instance", &R::faas_instance),
          Field("faas.max_memory", &R::faas_max_memory),
          Field("faas.name", &R::faas_name),
          Field("faas.version", &R::faas_version)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.aws_log_group_names, &c.aws_log_stream_names, &c.cloud_platform, &c.cloud_provider, &c.cloud_region,
        &c.faas_instance, &c.faas_max_memory, &c.faas_name, &c.faas_version}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::lambda
