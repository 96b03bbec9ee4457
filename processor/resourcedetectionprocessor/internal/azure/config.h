// The `azure` section and its resource attributes.
//
//   azure:
//     tags: ["^env$"]                 # tags reported as azure.tag.<name>
//     endpoint: http://169.254.169.254/metadata/instance/compute
//     resource_attributes:
//       cloud.availability_zone: {enabled: true}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::azure {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig azure_resourcegroup_name;
  ResourceAttributeConfig azure_vm_name;
  ResourceAttributeConfig azure_vm_scaleset_name;
  ResourceAttributeConfig azure_vm_size;
  ResourceAttributeConfig cloud_account_id;
  ResourceAttributeConfig cloud_availability_zone;
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig cloud_region;
  ResourceAttributeConfig host_id;
  ResourceAttributeConfig host_name;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

// Every attribute on but cloud.availability_zone.
ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  std::vector<std::string> tags;
  std::string endpoint = "http://169.254.169.254/metadata/instance/compute";
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

// Puts only the enabled attributes; Emit hands the resource over and
// starts an empty one.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetAzureResourcegroupName(std::string_view v) {
    Str(config_.azure_resourcegroup_name, "azure.resourcegroup.name", v);
  }
  void SetAzureVMName(std::string_view v) { Str(config_.azure_vm_name, "azure.vm.name", v); }
  void SetAzureVMScalesetName(std::string_view v) { Str(config_.azure_vm_scaleset_name, "azure.vm.scaleset.name", v); }
  void SetAzureVMSize(std::string_view v) { Str(config_.azure_vm_size, "azure.vm.size", v); }
  void SetCloudAccountID(std::string_view v) { Str(config_.cloud_account_id, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) {
    Str(config_.cloud_availability_zone, "cloud.availability_zone", v);
  }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::azure
