// The `file_log` receiver: the log receiver adapter over the `file_input`
// operator, the configured operators, storage and retry settings.
#pragma once

#include "lumbra/adapter/receiver.h"
#include "lumbra/operator/input/file/input.h"

namespace quarnel::filelogreceiver {

struct FileLogConfig {
  fileinput::Config input_config{};   // squashed: every key of the file input
  adapter::BaseConfig base_config{};  // squashed: `operators`, `storage`, `retry_on_failure`

  static cfgmap::FieldList<FileLogConfig> Fields() {
    return {cfgmap::Field(",squash", &FileLogConfig::input_config, "InputConfig"),
            cfgmap::Field(",squash", &FileLogConfig::base_config, "BaseConfig")};
  }
};

class ReceiverType final : public adapter::LogReceiverTypeWithScope {
 public:
  const adapter::BaseConfig& BaseConfig(const component::Config& cfg) const override;
  component::ConfigPtr CreateDefaultConfig() const override;
  operators::Config InputConfig(const component::Config& cfg) const override;
  component::Type Type() const override;
  std::string ScopeName() const override;
};

// Logs at Beta; "filelog" accepted as a deprecated alias.
std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::filelogreceiver
