// One resource attribute's settings in a detector's `resource_attributes`
// section: `enabled`, and whether the user's section gave it at all (unknown
// keys fail). Each detector's records and ResourceBuilder are generated from
// its table, resource_attributes.py beside its code.
#pragma once

#include "internal/metadatagen/config.h"

namespace quarnel::resourcedetectionprocessor::internal {

using ResourceAttributeConfig = metadatagen::ResourceAttributeEnabledConfig;

}  // namespace quarnel::resourcedetectionprocessor::internal
