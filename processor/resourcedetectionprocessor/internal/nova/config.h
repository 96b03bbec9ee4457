// The `nova` section: label patterns (RE2, searched anywhere in a `meta`
// key), resource attributes (all on by default) and the deprecated
// per-detector fail_on_missing_metadata.
//
//   nova:
//     endpoint: http://169.254.169.254
//     labels: ["^team"]
#pragma once

#include <string>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/nova/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::nova {

struct Config {
  std::string endpoint = "http://169.254.169.254";
  std::vector<std::string> labels{};
  ResourceAttributesConfig resource_attributes{};
  bool fail_on_missing_metadata = false;

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::nova
