#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/config.h"

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("deployment.environment", &R::deployment_environment),
          Field("deployment.environment.name", &R::deployment_environment_name),
          Field("deployment.id", &R::deployment_id),
          Field("service.instance.id", &R::service_instance_id),
          Field("service.version", &R::service_version)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.cloud_platform, &c.cloud_provider, &c.deployment_environment, &c.deployment_environment_name,
        &c.deployment_id, &c.service_instance_id, &c.service_version}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("environment_file", &Config::environment_file),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
