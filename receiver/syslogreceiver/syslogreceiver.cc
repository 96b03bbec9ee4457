#include "receiver/syslogreceiver/syslogreceiver.h"

#include <cstdlib>

#include "lumbra/operator/parser/syslog/syslog.h"

namespace quarnel::syslogreceiver {
namespace {

const SysLogConfig& Record(const component::Config& cfg) {
  const SysLogConfig* r = component::RecordOf<SysLogConfig>(cfg);
  if (r == nullptr) std::abort();  // the adapter hands over only this receiver's configuration
  return *r;
}

}  // namespace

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

const adapter::BaseConfig& ReceiverType::BaseConfig(const component::Config& cfg) const { return Record(cfg).base; }

component::ConfigPtr ReceiverType::CreateDefaultConfig() const { return component::NewConfig(SysLogConfig{}); }

operators::Config ReceiverType::InputConfig(const component::Config& cfg) const {
  return operators::Config(Record(cfg).input.Clone());
}

component::Type ReceiverType::Type() const { return component::MustNewType(kType); }

std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::syslog::Register();
  input::tcp::Register();
  input::udp::Register();
  parser::syslog::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(), component::StabilityLevel::Beta);
}

}  // namespace quarnel::syslogreceiver
