/*
 * Binds the section's two keys to the members of Config; a key left out keeps the member's initial
 * value, for environment_file the path /var/elasticbeanstalk/xray/environment.conf.
 */
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/config.h"
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("environment_file", &Config::environment_file)
              .Doc("File with the Elastic Beanstalk environment's description."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
