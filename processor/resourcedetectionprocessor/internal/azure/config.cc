#include "processor/resourcedetectionprocessor/internal/azure/config.h"

namespace quarnel::resourcedetectionprocessor::azure {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("azure.resourcegroup.name", &R::azure_resourcegroup_name),
          Field("azure.vm.name", &R::azure_vm_name),
          Field("azure.vm.scaleset.name", &R::azure_vm_scaleset_name),
          Field("azure.vm.size", &R::azure_vm_size),
          Field("cloud.account.id", &R::cloud_account_id),
          Field("cloud.availability_zone", &R::cloud_availability_zone),
          Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("cloud.region", &R::cloud_region),
          Field("host.id", &R::host_id),
          Field("host.name", &R::host_name)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.azure_resourcegroup_name, &c.azure_vm_name, &c.azure_vm_scaleset_name, &c.azure_vm_size, &c.cloud_account_id,
        &c.cloud_platform, &c.cloud_provider, &c.cloud_region, &c.host_id, &c.host_name}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("tags", &Config::tags), cfgmap::Field("endpoint", &Config::endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::azure
