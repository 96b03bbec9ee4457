// The `lambda` section and its resource attributes (all on by default).
//
//   lambda:
//     resource_attributes:
//       faas.max_memory: {enabled: false}
#pragma once

#include "processor/resourcedetectionprocessor/internal/lambda/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::lambda {

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::lambda
