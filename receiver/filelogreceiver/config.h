// The `file_log` receiver's configuration: every key of the file input
// (`include`, `start_at`, ...) at the top level, beside the log receiver
// adapter's (`operators`, `storage`, `retry_on_failure`).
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

}  // namespace quarnel::filelogreceiver
