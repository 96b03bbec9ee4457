// The `docker` section: resource attributes only.
//
//   docker:
//     resource_attributes:
//       container.name: {enabled: true}
#pragma once

#include "processor/resourcedetectionprocessor/internal/docker/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::docker {

struct Config {
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::docker
