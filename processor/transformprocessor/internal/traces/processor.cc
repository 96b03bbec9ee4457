/*
 * Builds a trace processor from configured statements and runs its groups over a batch.
 * NewProcessor makes one parser collection from the span and span event functions, parses the
 * groups with it and keeps them with the logger. ProcessTraces passes a batch to the kept groups
 * through common::RunGroups and returns the batch, or the error in its place.
 */
#include "processor/transformprocessor/internal/traces/processor.h"

#include "component/component.h"

namespace quarnel::transformprocessor::traces {

Result<ttrace::Traces> Processor::ProcessTraces(const quarnel::Context& ctx, ttrace::Traces td) const {
  // td is captured by reference, so the groups are handed the same object that is returned at the
  // end.
  Error err = common::RunGroups(
      groups_, logger_, "failed processing traces",
      [&](const common::TracesConsumer& c, tcommon::Map* cache) { return c.ConsumeTraces(ctx, td, cache); });
  if (err) return err;
  return td;
}

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode,
                                                      tsl::FactoryMap<SpanK> span_functions,
                                                      tsl::FactoryMap<SpanEventK> span_event_functions,
                                                      const component::TelemetrySettings& settings) {
  auto pc = common::NewTraceParserCollection(settings, {.span_functions = std::move(span_functions),
                                                        .span_event_functions = std::move(span_event_functions),
                                                        .error_mode = error_mode});
  // Leaves before *pc is read; a failed collection has no parser to use.
  if (!pc.ok()) return pc.error();
  auto groups = common::ParseGroups(*pc, statements);
  if (!groups.ok()) return groups.error();
  return std::make_shared<const Processor>(std::move(groups).value(), settings.logger);
}

}  // namespace quarnel::transformprocessor::traces
