/*
 * Gives the log receiver adapter what it needs from a FileLogConfig: the shared settings, the
 * input operator's settings, the defaults and the names. NewFactory does its registrations first,
 * then hands the adapter a ReceiverType.
 */
#include "receiver/filelogreceiver/filelogreceiver.h"

#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "receiver/filelogreceiver/internal/metadata/metadata.h"

namespace quarnel::filelogreceiver {

// The reference points into cfg, which must hold a FileLogConfig and outlive the use of the
// result.
const adapter::BaseConfig& ReceiverType::BaseConfig(const component::Config& cfg) const {
  return component::RecordOf<FileLogConfig>(cfg)->base_config;
}

component::ConfigPtr ReceiverType::CreateDefaultConfig() const { return component::NewConfig(FileLogConfig{}); }

// Wraps a clone, so the operator's configuration is separate from the one the caller holds.
operators::Config ReceiverType::InputConfig(const component::Config& cfg) const {
  return operators::Config(component::RecordOf<FileLogConfig>(cfg)->input_config.Clone());
}

component::Type ReceiverType::Type() const { return metadata::Type(); }

std::string ReceiverType::ScopeName() const { return std::string(metadata::kScopeName); }

std::shared_ptr<xreceiver::Factory> NewFactory() {
  fileconsumer::metadata::RegisterGates();
  fileinput::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(), component::StabilityLevel::Beta,
                             {.deprecated_type_alias = metadata::DeprecatedType()});
}

}  // namespace quarnel::filelogreceiver
