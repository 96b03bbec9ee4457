// The `tencent_cvm` section and its resource attributes (all on by
// default). Its own fail_on_missing_metadata is the deprecated form of the
// processor's flag: either one set makes a miss an error.
//
//   tencent_cvm:
//     endpoint: http://metadata.tencentyun.com
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>

#include "processor/resourcedetectionprocessor/internal/ec2/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::tencentcvm {

struct Config {
  std::string endpoint = "http://metadata.tencentyun.com";
  ResourceAttributesConfig resource_attributes{};
  bool fail_on_missing_metadata = false;

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
