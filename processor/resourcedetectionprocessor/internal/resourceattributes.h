// One resource attribute's settings in a detector's `resource_attributes`
// section: `enabled`, and whether the user's section gave it at all.
#pragma once

#include "cfgmap/conf.h"

namespace quarnel::resourcedetectionprocessor::internal {

struct ResourceAttributeConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;  // not a key

  static cfgmap::FieldList<ResourceAttributeConfig> Fields();
  // Decodes the section (unknown keys fail) and notes whether it holds
  // `enabled`; an absent section changes nothing.
  Error Unmarshal(cfgmap::Conf& conf);
};

}  // namespace quarnel::resourcedetectionprocessor::internal
