// The `syslog` receiver's configuration: the syslog input's keys (`tcp` or
// `udp`, the parser's settings) at the top level, beside the log receiver
// adapter's.
#pragma once

#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/syslog/syslog.h"

namespace quarnel::syslogreceiver {

struct SysLogConfig {
  input::syslog::Config input{};
  adapter::BaseConfig base{};

  static cfgmap::FieldList<SysLogConfig> Fields() {
    return {cfgmap::Field(",squash", &SysLogConfig::input, "Config"),
            cfgmap::Field(",squash", &SysLogConfig::base, "BaseConfig")};
  }
  // A section that sets `tcp` (else `udp`) starts that section from the
  // input's defaults, so the keys given replace them one by one; a null
  // `tcp` or `udp` is one left out.
  Error Unmarshal(cfgmap::Conf& conf);
};

}  // namespace quarnel::syslogreceiver
