// The `docker` section: resource attributes only.
//
//   docker:
//     resource_attributes:
//       container.name: {enabled: true}
#pragma once

#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::docker {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order; the container's are off by default.
struct ResourceAttributesConfig {
  ResourceAttributeConfig container_image_name;
  ResourceAttributeConfig container_name;
  ResourceAttributeConfig host_name{.enabled = true};
  ResourceAttributeConfig os_type{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetContainerImageName(std::string_view v) { Str(config_.container_image_name, "container.image.name", v); }
  void SetContainerName(std::string_view v) { Str(config_.container_name, "container.name", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetOSType(std::string_view v) { Str(config_.os_type, "os.type", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::docker
