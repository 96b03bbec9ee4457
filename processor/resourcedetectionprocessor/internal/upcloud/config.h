// The `upcloud` section and its resource attributes (all on by default).
// Its own fail_on_missing_metadata is the deprecated form of the
// processor's flag.
//
//   upcloud:
//     endpoint: http://169.254.169.254/metadata/v1.json
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::upcloud {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_region{.enabled = true};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  std::string endpoint = "http://169.254.169.254/metadata/v1.json";
  ResourceAttributesConfig resource_attributes{};
  bool fail_on_missing_metadata = false;

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder : public internal::TextResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::upcloud
