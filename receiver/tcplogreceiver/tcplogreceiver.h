// The `tcp_log` log receiver (deprecated alias `tcplog`): the TCP input run
// by the log receiver adapter; the input's keys stand at the top level.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/tcp/tcp.h"

namespace quarnel::tcplogreceiver {

inline constexpr std::string_view kType = "tcp_log";
inline constexpr std::string_view kDeprecatedType = "tcplog";
inline constexpr std::string_view kScopeName = "quarnel/receiver/tcplogreceiver";

struct TCPLogConfig {
  input::tcp::Config input{};
  adapter::BaseConfig base{};

  static cfgmap::FieldList<TCPLogConfig> Fields() {
    return {cfgmap::Field(",squash", &TCPLogConfig::input, "Config"),
            cfgmap::Field(",squash", &TCPLogConfig::base, "BaseConfig")};
  }
};

using ReceiverType = adapter::RecordReceiverType<TCPLogConfig, &TCPLogConfig::base, &TCPLogConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::tcplogreceiver
