// The trace processor: the groups of trace_statements, applied in order to
// every batch; a failing group is logged ("failed processing traces", field
// "error") and ends the batch with its error, what was changed before it
// kept.
#pragma once

#include <memory>
#include <vector>

#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::traces {

class Processor {
 public:
  Processor(common::ParsedGroups<common::TracesConsumerPtr> groups, Logger logger)
      : groups_(std::move(groups)), logger_(std::move(logger)) {}
  Result<ttrace::Traces> ProcessTraces(const quarnel::Context& ctx, ttrace::Traces td) const;

 private:
  common::ParsedGroups<common::TracesConsumerPtr> groups_;
  Logger logger_;
};

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<SpanK> span_functions,
                                                      tsl::FactoryMap<SpanEventK> span_event_functions,
                                                      const component::TelemetrySettings& settings);

}  // namespace quarnel::transformprocessor::traces
