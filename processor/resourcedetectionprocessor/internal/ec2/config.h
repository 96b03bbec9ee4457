// The `ec2` section and its resource attributes (all on by default).
//
//   ec2:
//     tags: ["^env$"]               # tag keys reported as ec2.tag.<key>
//     tags_from_imds: false         # read them from IMDS, not the EC2 API
//     max_attempts: 3               # IMDS retry
//     max_backoff: 20s
//     imds_endpoint: http://169.254.169.254
//     ec2_endpoint: ""              # empty: https://ec2.<region>.amazonaws.com
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>
#include <vector>

#include "cfgmap/duration.h"
#include "processor/resourcedetectionprocessor/internal/ec2/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::ec2 {

struct Config {
  std::vector<std::string> tags;
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();
  int max_attempts = 3;
  cfgmap::Duration max_backoff = std::chrono::seconds(20);
  bool fail_on_missing_metadata = false;  // deprecated: the processor's flag
  bool tags_from_imds = false;
  std::string imds_endpoint = "http://169.254.169.254";
  std::string ec2_endpoint;

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::ec2
