#include "processor/resourcedetectionprocessor/internal/digitalocean/config.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("cloud.provider", &R::cloud_provider), Field("cloud.region", &R::cloud_region),
          Field("host.id", &R::host_id), Field("host.name", &R::host_name)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a : {&c.cloud_provider, &c.cloud_region, &c.host_id, &c.host_name}) a->enabled = true;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
