#include "tdata/tlog/logs.h"
#include "processor/filterprocessor/internal/condition/levels.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filterprocessor::condition {

struct ParsedLogConditions : internal::Levels<ResourceK, ScopeK, tsl::tsllog::TransformContext> {};

using ParsedLogs = ParsedLogConditions;

// Found by the collection's ParseContextConditions.
LogsConsumer ToConsumer(ParsedLogs r) {
  LogsConsumer c;
  c.resource_expr = internal::Sequence(std::move(std::get<0>(r.lists)), r);
  c.scope_expr = internal::Sequence(std::move(std::get<1>(r.lists)), r);
  c.log_expr = internal::Sequence(std::move(std::get<2>(r.lists)), r);
  return c;
}

template class SignalParserCollection<ParsedLogs, LogsConsumer>;

Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const std::vector<CollectionOption<ParsedLogs>>& opts) {
  return internal::NewCollection<ParsedLogs, LogsConsumer>(settings, opts);
}

CollectionOption<ParsedLogs> WithLogParser(tsl::FactoryMap<tsl::tsllog::TransformContext> functions) {
  return internal::WithLevelParser<ParsedLogs, 2, tsl::tsllog::TransformContext>(
      "log", &tsl::tsllog::NewParser, std::move(functions), tsl::tsllog::EnablePathContextNames());
}

CollectionOption<ParsedLogs> WithLogErrorMode(std::string mode) {
  return internal::WithErrorMode<ParsedLogs>(std::move(mode));
}

CollectionOption<ParsedLogs> WithLogCommonParsers(tsl::FactoryMap<ResourceK> functions) {
  return internal::WithCommonParsers<ParsedLogs>(
      std::move(functions), &tsl::tslresource::NewParser, tsl::tslresource::EnablePathContextNames(),
      filter::expr::StandardScopeFuncs(), &tsl::tslscope::NewParser, tsl::tslscope::EnablePathContextNames());
}

Error LogsConsumer::ConsumeLogs(const Context& ctx, tlog::Logs& logs) const {
  std::vector<Error> errs;
  internal::WalkEntries(
      ctx, logs.ResourceLogs(), resource_expr, scope_expr, log_expr != nullptr,
      [](tlog::ResourceLogs rl) { return rl.ScopeLogs(); },
      [&](tlog::ResourceLogs rl, tlog::ScopeLogs sl) {
        if (log_expr) {
          sl.LogRecords().RemoveIf([&](tlog::LogRecord lr) {
            return internal::Drops(log_expr, ctx, tsl::tsllog::NewTransformContext(rl, sl, lr), errs);
          });
        }
        return sl.LogRecords().Len() == 0;
      },
      errs);
  return internal::ConsumeResult(logs.ResourceLogs().Len(), errs);
}

}  // namespace quarnel::filterprocessor::condition
