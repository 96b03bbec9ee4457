// The `syslog` log receiver: the syslog input (TCP or UDP with a syslog
// parser) run by the log receiver adapter.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/syslog/syslog.h"

namespace quarnel::syslogreceiver {

inline constexpr std::string_view kType = "syslog";
inline constexpr std::string_view kScopeName = "quarnel/receiver/syslogreceiver";

struct SysLogConfig {
  input::syslog::Config input{};
  adapter::BaseConfig base{};

  static cfgmap::FieldList<SysLogConfig> Fields() {
    return {cfgmap::Field(",squash", &SysLogConfig::input, "Config"),
            cfgmap::Field(",squash", &SysLogConfig::base, "BaseConfig")};
  }
  // A section that sets `tcp` (else `udp`) starts that section from the
  // input's defaults, so the keys given replace them one by one.
  Error Unmarshal(cfgmap::Conf& conf);
};

using ReceiverType = adapter::RecordReceiverType<SysLogConfig, &SysLogConfig::base, &SysLogConfig::input>;

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::syslogreceiver
