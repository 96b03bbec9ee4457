// The `digitalocean` section and its resource attributes (all on by default).
//
//   digitalocean:
//     endpoint: http://169.254.169.254
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/digitalocean/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {

struct Config {
  std::string endpoint = "http://169.254.169.254";
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
