// The `journald` receiver's configuration: the log receiver adapter's keys
// (`operators`, `storage`, `retry_on_failure`) beside the journald input's,
// all at the top level.
#pragma once

#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/journald/journald.h"

namespace quarnel::journaldreceiver {

struct JournaldConfig {
  adapter::BaseConfig base{};
  input::journald::Config input{};

  static cfgmap::FieldList<JournaldConfig> Fields() {
    return {cfgmap::Field(",squash", &JournaldConfig::base, "BaseConfig"),
            cfgmap::Field(",squash", &JournaldConfig::input, "Config")};
  }
};

}  // namespace quarnel::journaldreceiver
