#include "processor/resourcedetectionprocessor/internal/lambda/config.h"
#include "processor/resourcedetectionprocessor/internal/lambda/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::lambda {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

}  // namespace quarnel::resourcedetectionprocessor::lambda
