#include "receiver/syslogreceiver/config.h"

namespace quarnel::syslogreceiver {

Error SysLogConfig::Unmarshal(cfgmap::Conf& conf) {
  // A section given as null is absent, as print-config writes the one not
  // in use ("tcp: null" beside "udp").
  auto given = [&conf](std::string_view key) { return conf.IsSet(key) && !conf.Get(key).IsNull(); };
  if (given("tcp")) {
    input.tcp = input::tcp::BaseConfig{};
  } else if (given("udp")) {
    input.udp = input::udp::BaseConfig{};
  }
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

}  // namespace quarnel::syslogreceiver
