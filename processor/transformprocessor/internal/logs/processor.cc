/*
 * Builds the log processor and runs its statement groups over a batch. NewProcessor parses the
 * statements once, up front, and a parser or statement error means no processor is made;
 * ProcessLogs then only applies the parsed groups.
 */
#include "processor/transformprocessor/internal/logs/processor.h"

#include "component/component.h"
#include "processor/transformprocessor/internal/logs/flatten.h"

namespace quarnel::transformprocessor::logs {

Result<tlog::Logs> Processor::ProcessLogs(const quarnel::Context& ctx, tlog::Logs ld) const {
  if (flat_mode_) FlattenLogs(ld.ResourceLogs());
  Error err = common::RunGroups(
      groups_, logger_, "failed processing logs",
      [&](const common::LogsConsumer& c, tcommon::Map* cache) { return c.ConsumeLogs(ctx, ld, cache); });
  // Regrouping comes before the error check, so a failed group does not leave the batch with one
  // entry per record. It also runs after the groups because they may change the attributes that
  // are hashed.
  if (flat_mode_) GroupByResourceLogs(ld.ResourceLogs());
  if (err) return err;
  return ld;
}

Result<std::shared_ptr<const Processor>> NewProcessor(const std::vector<common::ContextStatements>& statements,
                                                      const tsl::ErrorMode& error_mode, bool flat_mode,
                                                      tsl::FactoryMap<LogK> functions,
                                                      const component::TelemetrySettings& settings) {
  auto pc = common::NewLogParserCollection(settings, {.log_functions = std::move(functions), .error_mode = error_mode});
  if (!pc.ok()) return pc.error();
  auto groups = common::ParseGroups(*pc, statements);
  if (!groups.ok()) return groups.error();
  return std::make_shared<const Processor>(std::move(groups).value(), settings.logger, flat_mode);
}

}  // namespace quarnel::transformprocessor::logs
