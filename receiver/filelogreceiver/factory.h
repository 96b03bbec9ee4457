// The `file_log` receiver: the log receiver adapter over the `file_input`
// operator, the configured operators, storage and retry settings.
#pragma once

#include "lumbra/adapter/receiver.h"
#include "receiver/filelogreceiver/config.h"

namespace quarnel::filelogreceiver {

using ReceiverType =
    adapter::RecordReceiverType<FileLogConfig, &FileLogConfig::base_config, &FileLogConfig::input_config>;

// Logs at Beta; "filelog" accepted as a deprecated alias.
std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::filelogreceiver
