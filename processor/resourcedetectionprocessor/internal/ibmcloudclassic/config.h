// The `ibmcloud_classic` section and its resource attributes (all on by
// default).
//
//   ibmcloud_classic:
//     endpoint: https://api.service.softlayer.com/rest/v3.1/SoftLayer_Resource_Metadata
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudclassic {

struct Config {
  std::string endpoint = "https://api.service.softlayer.com/rest/v3.1/SoftLayer_Resource_Metadata";
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudclassic
