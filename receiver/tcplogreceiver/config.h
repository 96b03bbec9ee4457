// The `tcp_log` receiver's configuration: the TCP input's keys at the top
// level, beside the log receiver adapter's (`operators`, `storage`,
// `retry_on_failure`).
#pragma once

#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/tcp/tcp.h"

namespace quarnel::tcplogreceiver {

struct TCPLogConfig {
  input::tcp::Config input{};
  adapter::BaseConfig base{};

  static cfgmap::FieldList<TCPLogConfig> Fields() {
    return {cfgmap::Field(",squash", &TCPLogConfig::input, "Config"),
            cfgmap::Field(",squash", &TCPLogConfig::base, "BaseConfig")};
  }
};

}  // namespace quarnel::tcplogreceiver
