/*
 * Binds the section's YAML keys to the Config members they fill; the key texts must match the
 * names users write under `digitalocean`.
 */
#include "processor/resourcedetectionprocessor/internal/digitalocean/config.h"
#include "processor/resourcedetectionprocessor/internal/digitalocean/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::digitalocean {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
