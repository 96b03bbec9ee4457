/*
 * Ties the keys of the ec2 configuration section to the members of Config and gives each a help
 * text. A new setting needs a member in Config and an entry here; its default comes from the
 * member's initialiser, not from this table.
 */
#include "processor/resourcedetectionprocessor/internal/ec2/config.h"
#include "processor/resourcedetectionprocessor/internal/ec2/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::ec2 {

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  // The strings are the keys users write, so changing one breaks existing configurations, whereas
  // renaming a member only means changing its pointer here.
  return {Field("tags", &Config::tags).Doc("Regular expressions of the instance tags added as ec2.tag.<name>."),
          Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set."),
          Field("max_attempts", &Config::max_attempts).Doc("Most tries of a metadata request."),
          Field("max_backoff", &Config::max_backoff).Doc("Longest wait between two tries."),
          Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
              .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it."),
          Field("tags_from_imds", &Config::tags_from_imds)
              .Doc("Read the tags from the instance metadata service instead of the EC2 API."),
          Field("imds_endpoint", &Config::imds_endpoint)
              .Doc("URL of the instance metadata service; empty takes the well-known address."),
          Field("ec2_endpoint", &Config::ec2_endpoint).Doc("URL of the EC2 API; empty takes the region's.")};
}

}  // namespace quarnel::resourcedetectionprocessor::ec2
