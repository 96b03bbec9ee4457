// The `journald` log receiver: the journald input run by the log receiver
// adapter; the input's keys stand at the top level.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/journaldreceiver/config.h"

namespace quarnel::journaldreceiver {

inline constexpr std::string_view kType = "journald";
inline constexpr std::string_view kScopeName = "quarnel/receiver/journaldreceiver";

using ReceiverType = adapter::RecordReceiverType<JournaldConfig, &JournaldConfig::base, &JournaldConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::journaldreceiver
