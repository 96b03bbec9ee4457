// The attributes processor's configuration: the legacy include/exclude
// filter and the list of attribute actions, both squashed into the
// processor's section.
#pragma once

#include "cfgmap/conf.h"
#include "internal/base/error.h"
#include "internal/coreinternal/attraction/attraction.h"
#include "internal/filter/filterconfig/filterconfig.h"

namespace quarnel::attributesprocessor {

struct Config {
  filterconfig::MatchConfig match_config{};  // include, exclude (squashed)
  attraction::Settings settings{};           // actions (squashed)

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::match_config, "MatchConfig"),
            cfgmap::Field(",squash", &Config::settings, "Settings")};
  }
  Error Validate() const;
};

}  // namespace quarnel::attributesprocessor
