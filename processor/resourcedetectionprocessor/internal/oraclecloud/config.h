// The `oraclecloud` section and its resource attributes (all on by default
// but cloud.resource_id).
//
//   oraclecloud:
//     endpoint: http://169.254.169.254/opc/v2/instance/
//     resource_attributes:
//       cloud.resource_id: {enabled: true}
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/oraclecloud/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::oraclecloud {

struct Config {
  std::string endpoint = "http://169.254.169.254/opc/v2/instance/";
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::oraclecloud
