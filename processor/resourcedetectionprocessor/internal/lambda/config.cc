/*
 * Binds the section's single key, resource_attributes, to the Config field that tells the detector
 * which attributes to set, and pulls in the generated attribute definitions.
 */
#include "processor/resourcedetectionprocessor/internal/lambda/config.h"
#include "processor/resourcedetectionprocessor/internal/lambda/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::lambda {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::lambda
