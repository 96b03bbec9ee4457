// The `system` section and its resource attributes.
//
//   system:
//     hostname_sources: [dns, os]      # also "cname", "lookup"; empty: dns, os
//     resource_attributes:
//       host.id: {enabled: true}
//
// Validate: "hostname_sources contains invalid value: %q".
#pragma once

#include <string>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/system/resource_attributes.h"

namespace quarnel::resourcedetectionprocessor::system {

struct Config {
  std::vector<std::string> hostname_sources;
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

}  // namespace quarnel::resourcedetectionprocessor::system
