#include "receiver/syslogreceiver/config.h"

namespace quarnel::syslogreceiver {

Error SysLogConfig::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsSet("tcp")) {
    input.tcp = input::tcp::BaseConfig{};
  } else if (conf.IsSet("udp")) {
    input.udp = input::udp::BaseConfig{};
  }
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

}  // namespace quarnel::syslogreceiver
