// The log processor: the groups of log_statements, applied in order to every
// batch. In flat mode every record gets resource and scope entries of its
// own before the groups run, and the batch is regrouped on every way out.
//
// A failing group is logged at error level ("failed processing logs", field
// "error"); the batch comes back with what earlier groups and items changed,
// beside the error, and later groups do not run.
#pragma once

#include <memory>
#include <vector>

#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::logs {

class Processor {
 public:
  Processor(common::ParsedGroups<common::LogsConsumerPtr> groups, Logger logger, bool flat_mode)
      : groups_(std::move(groups)), logger_(std::move(logger)), flat_mode_(flat_mode) {}
  Result<tlog::Logs> ProcessLogs(const quarnel::Context& ctx, tlog::Logs ld) const;

 private:
  common::ParsedGroups<common::LogsConsumerPtr> groups_;
  Logger logger_;
  bool flat_mode_;
};

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode, bool flat_mode,
                                                      tsl::FactoryMap<LogK> functions,
                                                      const component::TelemetrySettings& settings);

}  // namespace quarnel::transformprocessor::logs
