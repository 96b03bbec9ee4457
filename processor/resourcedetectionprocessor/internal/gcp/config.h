// The `gcp` section and its resource attributes.
//
//   gcp:
//     labels: ["^env$"]            # instance labels reported (Compute Engine)
//     metadata_endpoint: http://169.254.169.254
//     compute_endpoint: https://compute.googleapis.com/compute/v1
//     resource_attributes:
//       gcp.gce.instance.name: {enabled: true}
#pragma once

#include <string>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/gcp/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::gcp {

struct Config {
  std::vector<std::string> labels;
  std::string metadata_endpoint = "http://169.254.169.254";
  std::string compute_endpoint = "https://compute.googleapis.com/compute/v1";
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

Config CreateDefaultConfig();

}  // namespace quarnel::resourcedetectionprocessor::gcp
