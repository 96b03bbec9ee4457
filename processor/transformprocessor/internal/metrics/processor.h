// The metric processor: the groups of metric_statements, applied in order
// to every batch; a failing group is logged ("failed processing metrics",
// field "error") and ends the batch with its error, what was changed before
// it kept.
#pragma once

#include <memory>
#include <vector>

#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::metrics {

class Processor {
 public:
  Processor(common::ParsedGroups<common::MetricsConsumerPtr> groups, Logger logger)
      : groups_(std::move(groups)), logger_(std::move(logger)) {}
  Result<tmetric::Metrics> ProcessMetrics(const quarnel::Context& ctx, tmetric::Metrics md) const;

 private:
  common::ParsedGroups<common::MetricsConsumerPtr> groups_;
  Logger logger_;
};

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<MetricK> metric_functions,
                                                      tsl::FactoryMap<DataPointK> data_point_functions,
                                                      tsl::FactoryMap<ExemplarK> exemplar_functions,
                                                      const component::TelemetrySettings& settings);

}  // namespace quarnel::transformprocessor::metrics
