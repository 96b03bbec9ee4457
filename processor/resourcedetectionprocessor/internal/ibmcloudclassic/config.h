// The `ibmcloud_classic` section and its resource attributes (all on by
// default).
//
//   ibmcloud_classic:
//     endpoint: https://api.service.softlayer.com/rest/v3.1/SoftLayer_Resource_Metadata
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudclassic {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_account_id{.enabled = true};
  ResourceAttributeConfig cloud_availability_zone{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_resource_id{.enabled = true};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  std::string endpoint = "https://api.service.softlayer.com/rest/v3.1/SoftLayer_Resource_Metadata";
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder : public internal::TextResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}
  void SetCloudAccountID(std::string_view v) { Str(config_.cloud_account_id, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) {
    Str(config_.cloud_availability_zone, "cloud.availability_zone", v);
  }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudResourceID(std::string_view v) { Str(config_.cloud_resource_id, "cloud.resource_id", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudclassic
