#include "processor/resourcedetectionprocessor/internal/gcp/config.h"
#include "processor/resourcedetectionprocessor/internal/gcp/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::gcp {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("labels", &Config::labels)
              .Doc("Regular expressions of the instance labels added as gcp.gce.instance.labels.<name>."),
          cfgmap::Field("metadata_endpoint", &Config::metadata_endpoint)
              .Doc("URL of the metadata server; empty takes the well-known address."),
          cfgmap::Field("compute_endpoint", &Config::compute_endpoint)
              .Doc("URL of the Compute Engine API (for the labels)."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

Config CreateDefaultConfig() { return Config{}; }

}  // namespace quarnel::resourcedetectionprocessor::gcp
