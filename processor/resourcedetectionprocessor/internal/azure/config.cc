/*
 * Binds the keys of the azure section to the members of Config and pulls in the generated
 * definitions of its attribute switches.
 */
#include "processor/resourcedetectionprocessor/internal/azure/config.h"
#include "processor/resourcedetectionprocessor/internal/azure/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::azure {

// A key left out of the section keeps the default from Config, so defaults belong there and not
// here.
cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("tags", &Config::tags).Doc("Regular expressions of the VM tags added as azure.tags.<name>."),
          cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::azure
