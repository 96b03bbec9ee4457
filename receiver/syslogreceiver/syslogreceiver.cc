/*
 * Decodes the syslog configuration and builds the receiver's factory, registering the inputs and
 * the parser first.
 */
#include "receiver/syslogreceiver/syslogreceiver.h"

#include "lumbra/operator/parser/syslog/syslog.h"

namespace quarnel::syslogreceiver {

Error SysLogConfig::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsSet("tcp")) {
    // The section must hold its defaults before decoding, which then replaces only the keys given.
    // With both sections set, only tcp is prepared here.
    input.tcp = input::tcp::BaseConfig{};
  } else if (conf.IsSet("udp")) {
    input.udp = input::udp::BaseConfig{};
  }
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::syslog::Register();
  input::tcp::Register();
  input::udp::Register();
  parser::syslog::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(component::MustNewType(kType), kScopeName),
                             component::StabilityLevel::Beta);
}

}  // namespace quarnel::syslogreceiver
