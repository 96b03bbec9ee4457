// The `tcp_log` log receiver (deprecated alias `tcplog`): the TCP input run
// by the log receiver adapter; the input's keys stand at the top level.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/tcplogreceiver/config.h"

namespace quarnel::tcplogreceiver {

inline constexpr std::string_view kType = "tcp_log";
inline constexpr std::string_view kDeprecatedType = "tcplog";
inline constexpr std::string_view kScopeName = "quarnel/receiver/tcplogreceiver";

using ReceiverType = adapter::RecordReceiverType<TCPLogConfig, &TCPLogConfig::base, &TCPLogConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::tcplogreceiver
