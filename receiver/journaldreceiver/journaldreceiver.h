// The `journald` log receiver: the journald input run by the log receiver
// adapter; the input's keys stand at the top level.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/journald/journald.h"

namespace quarnel::journaldreceiver {

inline constexpr std::string_view kType = "journald";
inline constexpr std::string_view kScopeName = "quarnel/receiver/journaldreceiver";

struct JournaldConfig {
  adapter::BaseConfig base{};
  input::journald::Config input{};

  static cfgmap::FieldList<JournaldConfig> Fields() {
    return {cfgmap::Field(",squash", &JournaldConfig::base, "BaseConfig"),
            cfgmap::Field(",squash", &JournaldConfig::input, "Config")};
  }
};

using ReceiverType = adapter::RecordReceiverType<JournaldConfig, &JournaldConfig::base, &JournaldConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::journaldreceiver
