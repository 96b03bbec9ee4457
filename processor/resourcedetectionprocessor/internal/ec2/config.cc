#include "processor/resourcedetectionprocessor/internal/ec2/config.h"
#include "processor/resourcedetectionprocessor/internal/ec2/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::ec2 {

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("tags", &Config::tags),
          Field("resource_attributes", &Config::resource_attributes),
          Field("max_attempts", &Config::max_attempts),
          Field("max_backoff", &Config::max_backoff),
          Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata),
          Field("tags_from_imds", &Config::tags_from_imds),
          Field("imds_endpoint", &Config::imds_endpoint),
          Field("ec2_endpoint", &Config::ec2_endpoint)};
}

}  // namespace quarnel::resourcedetectionprocessor::ec2
