// The `elasticbeanstalk` section and its resource attributes (all on by
// default).
//
//   elasticbeanstalk:
//     environment_file: /var/elasticbeanstalk/xray/environment.conf
//     resource_attributes:
//       service.version: {enabled: false}
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

inline constexpr std::string_view kDefaultEnvironmentFile = "/var/elasticbeanstalk/xray/environment.conf";

struct Config {
  std::string environment_file = std::string(kDefaultEnvironmentFile);
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
