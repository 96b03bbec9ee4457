// The `upcloud` section and its resource attributes (all on by default).
// Its own fail_on_missing_metadata is the deprecated form of the
// processor's flag.
//
//   upcloud:
//     endpoint: http://169.254.169.254/metadata/v1.json
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/upcloud/resource_attributes.h"

namespace quarnel::resourcedetectionprocessor::upcloud {

struct Config {
  std::string endpoint = "http://169.254.169.254/metadata/v1.json";
  ResourceAttributesConfig resource_attributes{};
  bool fail_on_missing_metadata = false;

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::upcloud
