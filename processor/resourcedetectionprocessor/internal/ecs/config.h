// The `ecs` section and its resource attributes (all on by default).
//
//   ecs:
//     resource_attributes:
//       aws.log.stream.arns: {enabled: false}
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/ecs/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::ecs {

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::ecs
