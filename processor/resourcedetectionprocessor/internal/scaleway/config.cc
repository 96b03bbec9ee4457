/*
 * Ties the section's two keys to the members of Config together with their help texts, which lets
 * the configuration decoder fill a Config from the user's settings.
 */
#include "processor/resourcedetectionprocessor/internal/scaleway/config.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::scaleway {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoints", &Config::endpoints).Doc("URLs of the metadata service, tried in order."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::scaleway
