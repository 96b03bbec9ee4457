// The `scaleway` section and its resource attributes (all on by default).
//
//   scaleway:
//     endpoints: ["http://169.254.42.42", "http://[fd00:42::42]"]
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/resource_attributes.h"

namespace quarnel::resourcedetectionprocessor::scaleway {

struct Config {
  std::vector<std::string> endpoints{"http://169.254.42.42", "http://[fd00:42::42]"};
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::scaleway
