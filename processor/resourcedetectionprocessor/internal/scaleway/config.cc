#include "processor/resourcedetectionprocessor/internal/scaleway/config.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::scaleway {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoints", &Config::endpoints),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

}  // namespace quarnel::resourcedetectionprocessor::scaleway
