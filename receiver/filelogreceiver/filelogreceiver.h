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

using ReceiverType =
    adapter::RecordReceiverType<FileLogConfig, &FileLogConfig::base_config, &FileLogConfig::input_config>;

// Logs at Beta; "filelog" accepted as a deprecated alias.
std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::filelogreceiver
