/*
 * Ties the keys of the Akamai section to the fields of Config and brings in the definitions of its
 * resource attributes.
 */
#include "processor/resourcedetectionprocessor/internal/akamai/config.h"
#include "processor/resourcedetectionprocessor/internal/akamai/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::akamai {

// The strings are the keys users write, so renaming one breaks existing configurations.
cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::akamai
