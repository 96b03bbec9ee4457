#include "processor/resourcedetectionprocessor/internal/akamai/config.h"
#include "processor/resourcedetectionprocessor/internal/akamai/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::akamai {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

}  // namespace quarnel::resourcedetectionprocessor::akamai
