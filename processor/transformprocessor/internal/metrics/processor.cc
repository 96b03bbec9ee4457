/*
 * Builds a metric processor from configured statements and runs its groups over a batch.
 * NewProcessor makes a parser collection from the three function maps and the error mode, parses
 * the statement groups with it and stores the result beside the logger. ProcessMetrics hands the
 * batch to those stored groups through common::RunGroups. Parse errors thus come out at
 * construction, before there is a batch.
 */
#include "processor/transformprocessor/internal/metrics/processor.h"

#include "component/component.h"

namespace quarnel::transformprocessor::metrics {

Result<tmetric::Metrics> Processor::ProcessMetrics(const quarnel::Context& ctx, tmetric::Metrics md) const {
  // The lambda holds md by reference, so each group it is called for gets the same batch, which is
  // then returned.
  Error err = common::RunGroups(
      groups_, logger_, "failed processing metrics",
      [&](const common::MetricsConsumer& c, tcommon::Map* cache) { return c.ConsumeMetrics(ctx, md, cache); });
  if (err) return err;
  return md;
}

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<MetricK> metric_functions,
                                                      tsl::FactoryMap<DataPointK> data_point_functions,
                                                      tsl::FactoryMap<ExemplarK> exemplar_functions,
                                                      const component::TelemetrySettings& settings) {
  auto pc = common::NewMetricParserCollection(settings, {.metric_functions = std::move(metric_functions),
                                                         .data_point_functions = std::move(data_point_functions),
                                                         .exemplar_functions = std::move(exemplar_functions),
                                                         .error_mode = error_mode});
  // Must come before the next step, which dereferences pc.
  if (!pc.ok()) return pc.error();
  auto groups = common::ParseGroups(*pc, statements);
  if (!groups.ok()) return groups.error();
  return std::make_shared<const Processor>(std::move(groups).value(), settings.logger);
}

}  // namespace quarnel::transformprocessor::metrics
