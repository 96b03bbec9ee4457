// The `heroku` section and its resource attributes (all on by default).
//
//   heroku:
//     resource_attributes:
//       service.version: {enabled: false}
#pragma once

#include "processor/resourcedetectionprocessor/internal/heroku/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::heroku {

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::heroku
