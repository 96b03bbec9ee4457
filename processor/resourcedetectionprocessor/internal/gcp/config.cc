#include "processor/resourcedetectionprocessor/internal/gcp/config.h"
#include "processor/resourcedetectionprocessor/internal/gcp/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::gcp {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("labels", &Config::labels), cfgmap::Field("metadata_endpoint", &Config::metadata_endpoint),
          cfgmap::Field("compute_endpoint", &Config::compute_endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

Config CreateDefaultConfig() { return Config{}; }

}  // namespace quarnel::resourcedetectionprocessor::gcp
