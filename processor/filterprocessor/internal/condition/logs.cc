/*
 * Parses groups of log conditions into one expression per level and removes the matching entries
 * from a batch in place. A group read by the collection becomes a ParsedLogs, which ToConsumer
 * turns into a LogsConsumer whose walk goes from resource to scope to record.
 */
#include "tdata/tlog/logs.h"
#include "processor/filterprocessor/internal/condition/levels.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filterprocessor::condition {

// The parameter order fixes the indexes 0, 1 and 2 that the parser registration and ToConsumer
// use; all of them must change together.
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

// Emits the members whose bodies are in levels.h, which callers outside the signals' files do not
// include.
template class SignalParserCollection<ParsedLogs, LogsConsumer>;

Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const LogCollectionOptions& opts) {
  return internal::NewCollection<ParsedLogs, LogsConsumer>(
      settings, {internal::WithLevelParser<ParsedLogs, 2, tsl::tsllog::TransformContext>(
                     "log", &tsl::tsllog::NewParser, opts.log_functions, tsl::tsllog::EnablePathContextNames()),
                 internal::WithErrorMode<ParsedLogs>(opts.error_mode),
                 internal::WithCommonParsers<ParsedLogs>(opts.resource_functions)});
}

Error LogsConsumer::ConsumeLogs(const Context& ctx, tlog::Logs& logs) const {
  std::vector<Error> errs;
  internal::WalkEntries(
      ctx, logs.ResourceLogs(), resource_expr, scope_expr, log_expr != nullptr,
      [](tlog::ResourceLogs rl) { return rl.ScopeLogs(); },
      [&](tlog::ResourceLogs rl, tlog::ScopeLogs sl) {
        // Null when no condition parsed to this level, and Drops dereferences it without a test.
        if (log_expr) {
          sl.LogRecords().RemoveIf([&](tlog::LogRecord lr) {
            return internal::Drops(log_expr, ctx, tsl::tsllog::NewTransformContext(rl, sl, lr), errs);
          });
        }
        // Also true for a scope entry that arrived without records.
        return sl.LogRecords().Len() == 0;
      },
      errs);
  return internal::ConsumeResult(logs.ResourceLogs().Len(), errs);
}

}  // namespace quarnel::filterprocessor::condition
