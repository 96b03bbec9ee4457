#include "processor/resourcedetectionprocessor/internal/azure/config.h"
#include "processor/resourcedetectionprocessor/internal/azure/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::azure {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("tags", &Config::tags), cfgmap::Field("endpoint", &Config::endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

}  // namespace quarnel::resourcedetectionprocessor::azure
