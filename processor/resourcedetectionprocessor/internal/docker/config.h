// The `docker` section: resource attributes only.
//
//   docker:
//     resource_attributes:
//       container.name: {enabled: true}
#pragma once

#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::docker {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order; the container's are off by default.
struct ResourceAttributesConfig {
  ResourceAttributeConfig container_image_name{};
  ResourceAttributeConfig container_name{};
  ResourceAttributeConfig host_name{.enabled = true};
  ResourceAttributeConfig os_type{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder : public internal::TextResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}
  void SetContainerImageName(std::string_view v) { Str(config_.container_image_name, "container.image.name", v); }
  void SetContainerName(std::string_view v) { Str(config_.container_name, "container.name", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetOSType(std::string_view v) { Str(config_.os_type, "os.type", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::docker
