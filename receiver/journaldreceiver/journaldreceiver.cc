/*
 * Connects the log receiver adapter to JournaldConfig: the adapter passes in a generic
 * configuration, and the base and input halves are taken from the record inside it.
 */
#include "receiver/journaldreceiver/journaldreceiver.h"

#include <cstdlib>

namespace quarnel::journaldreceiver {
namespace {

const JournaldConfig& Record(const component::Config& cfg) {
  const JournaldConfig* r = component::RecordOf<JournaldConfig>(cfg);
  // RecordOf gives null for another record type; aborting here keeps the dereference below from
  // ever seeing it.
  if (r == nullptr) std::abort();  // the adapter hands over only this receiver's configuration
  return *r;
}

}  // namespace

const adapter::BaseConfig& ReceiverType::BaseConfig(const component::Config& cfg) const { return Record(cfg).base; }

component::ConfigPtr ReceiverType::CreateDefaultConfig() const { return component::NewConfig(JournaldConfig{}); }

// Wraps a clone of the input settings, not a reference into cfg.
operators::Config ReceiverType::InputConfig(const component::Config& cfg) const {
  return operators::Config(Record(cfg).input.Clone());
}

component::Type ReceiverType::Type() const { return component::MustNewType(kType); }

std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::journald::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(), component::StabilityLevel::Alpha);
}

}  // namespace quarnel::journaldreceiver
