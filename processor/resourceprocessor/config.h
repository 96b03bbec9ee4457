// The resource processor's configuration: the list of attribute actions
// applied to every resource (`attributes`).
#pragma once

#include <vector>

#include "cfgmap/conf.h"
#include "internal/base/error.h"
#include "internal/coreinternal/attraction/attraction.h"

namespace quarnel::resourceprocessor {

struct Config {
  std::vector<attraction::ActionKeyValue> attributes{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("attributes", &Config::attributes)
                .Doc("The actions on resource attributes, applied in order.")
                .Required()};
  }
  // "missing required field "attributes"" for an empty list.
  Error Validate() const;
};

}  // namespace quarnel::resourceprocessor
