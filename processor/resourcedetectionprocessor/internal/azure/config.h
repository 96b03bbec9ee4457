// The `azure` section and its resource attributes.
//
//   azure:
//     tags: ["^env$"]                 # tags reported as azure.tag.<name>
//     endpoint: http://169.254.169.254/metadata/instance/compute
//     resource_attributes:
//       cloud.availability_zone: {enabled: true}
#pragma once

#include <string>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/azure/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::azure {

struct Config {
  std::vector<std::string> tags;
  std::string endpoint = "http://169.254.169.254/metadata/instance/compute";
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::azure
