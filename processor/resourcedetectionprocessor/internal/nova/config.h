// The `nova` section: label patterns (RE2, searched anywhere in a `meta`
// key), resource attributes (all on by default) and the deprecated
// per-detector fail_on_missing_metadata.
//
//   nova:
//     endpoint: http://169.254.169.254
//     labels: ["^team"]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::nova {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_account_id{.enabled = true};
  ResourceAttributeConfig cloud_availability_zone{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};
  ResourceAttributeConfig host_type{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  std::string endpoint = "http://169.254.169.254";
  std::vector<std::string> labels{};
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
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetHostType(std::string_view v) { Str(config_.host_type, "host.type", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::nova
