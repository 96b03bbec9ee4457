/*
 * Connects the TCP log configuration to the log receiver adapter: the ReceiverType methods pick
 * out its adapter and input parts through Record, and NewFactory registers the TCP input before
 * wrapping the type.
 */
#include "receiver/tcplogreceiver/tcplogreceiver.h"

#include <cstdlib>

namespace quarnel::tcplogreceiver {
namespace {

// The reference points into cfg and is valid only as long as cfg is.
const TCPLogConfig& Record(const component::Config& cfg) {
  const TCPLogConfig* r = component::RecordOf<TCPLogConfig>(cfg);
  if (r == nullptr) std::abort();  // the adapter hands over only this receiver's configuration
  return *r;
}

}  // namespace

const adapter::BaseConfig& ReceiverType::BaseConfig(const component::Config& cfg) const { return Record(cfg).base; }

component::ConfigPtr ReceiverType::CreateDefaultConfig() const { return component::NewConfig(TCPLogConfig{}); }

operators::Config ReceiverType::InputConfig(const component::Config& cfg) const {
  // Wraps a clone of the input settings, leaving cfg itself unchanged.
  return operators::Config(Record(cfg).input.Clone());
}

component::Type ReceiverType::Type() const { return component::MustNewType(kType); }

std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::tcp::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(), component::StabilityLevel::Alpha,
                             {.deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

}  // namespace quarnel::tcplogreceiver
