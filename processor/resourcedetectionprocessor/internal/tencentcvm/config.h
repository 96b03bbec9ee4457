// The `tencent_cvm` section and its resource attributes (all on by
// default). Its own fail_on_missing_metadata is the deprecated form of the
// processor's flag: either one set makes a miss an error.
//
//   tencent_cvm:
//     endpoint: http://metadata.tencentyun.com
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::tencentcvm {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_account_id{.enabled = true};
  ResourceAttributeConfig cloud_availability_zone{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_region{.enabled = true};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_image_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};
  ResourceAttributeConfig host_type{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  std::string endpoint = "http://metadata.tencentyun.com";
  ResourceAttributesConfig resource_attributes{};
  bool fail_on_missing_metadata = false;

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
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostImageID(std::string_view v) { Str(config_.host_image_id, "host.image.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetHostType(std::string_view v) { Str(config_.host_type, "host.type", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
