// The `syslog` log receiver: the syslog input (TCP or UDP with a syslog
// parser) run by the log receiver adapter.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/syslogreceiver/config.h"

namespace quarnel::syslogreceiver {

inline constexpr std::string_view kType = "syslog";
inline constexpr std::string_view kScopeName = "quarnel/receiver/syslogreceiver";

using ReceiverType = adapter::RecordReceiverType<SysLogConfig, &SysLogConfig::base, &SysLogConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::syslogreceiver
