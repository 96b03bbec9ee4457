/*
 * Maps the one key of the `ecs` section onto Config, whose attribute defaults and builder are
 * defined by the generated include below the header.
 */
#include "processor/resourcedetectionprocessor/internal/ecs/config.h"
#include "processor/resourcedetectionprocessor/internal/ecs/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::ecs {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::ecs
