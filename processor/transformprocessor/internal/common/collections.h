// The parser collections of the four signals: each knows the resource and
// scope contexts and the signal's own contexts, and turns one configured
// group into that signal's consumer.
//
//   auto pc = NewLogParserCollection(settings, {.log_functions = LogFunctions(), .error_mode = mode});
//   Result<LogsConsumerPtr> group = ParseContextStatements(*pc, statements);
//
// A group that names its context has the context put in front of its
// unprefixed statement paths (the changed texts are logged at info level);
// a group without one has its context inferred from its statements and
// conditions together. Conditions are bound against the context's condition
// map (functions.h), statements against its statement map. A group without
// error_mode takes the collection's (empty for the configuration check).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "processor/transformprocessor/internal/common/consumers.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "tsl/collection.h"

namespace quarnel::transformprocessor::common {

using LogParserCollection = tsl::ParserCollection<LogsConsumerPtr>;
using MetricParserCollection = tsl::ParserCollection<MetricsConsumerPtr>;
using TraceParserCollection = tsl::ParserCollection<TracesConsumerPtr>;
using ProfileParserCollection = tsl::ParserCollection<ProfilesConsumerPtr>;

// A step applied to a collection once made: registers a context; fails when
// the context's parser cannot be built. The collections below apply them.
template <class R>
using CollectionOption = std::function<Error(tsl::ParserCollection<R>&)>;

// The signals' own contexts, each parsed with the given statement map.
CollectionOption<LogsConsumerPtr> WithLogParser(tsl::FactoryMap<LogK> functions);
CollectionOption<MetricsConsumerPtr> WithMetricParser(tsl::FactoryMap<MetricK> functions);
CollectionOption<MetricsConsumerPtr> WithDataPointParser(tsl::FactoryMap<DataPointK> functions);
CollectionOption<MetricsConsumerPtr> WithExemplarParser(tsl::FactoryMap<ExemplarK> functions);
CollectionOption<TracesConsumerPtr> WithSpanParser(tsl::FactoryMap<SpanK> functions);
CollectionOption<TracesConsumerPtr> WithSpanEventParser(tsl::FactoryMap<SpanEventK> functions);
CollectionOption<ProfilesConsumerPtr> WithProfileParser(tsl::FactoryMap<ProfileK> functions);

// The resource and scope contexts (ResourceFunctions, ScopeFunctions);
// defined for the four consumer pointer types.
template <class R>
CollectionOption<R> WithCommonContextParsers();

// What a signal's collection parses with: the statement map of each of its
// own contexts and the error mode groups without one take (none for the
// configuration check).
struct LogCollectionOptions {
  tsl::FactoryMap<LogK> log_functions{};
  std::optional<tsl::ErrorMode> error_mode{};
};
struct MetricCollectionOptions {
  tsl::FactoryMap<MetricK> metric_functions{};
  tsl::FactoryMap<DataPointK> data_point_functions{};
  tsl::FactoryMap<ExemplarK> exemplar_functions{};
  std::optional<tsl::ErrorMode> error_mode{};
};
struct TraceCollectionOptions {
  tsl::FactoryMap<SpanK> span_functions{};
  tsl::FactoryMap<SpanEventK> span_event_functions{};
  std::optional<tsl::ErrorMode> error_mode{};
};
struct ProfileCollectionOptions {
  tsl::FactoryMap<ProfileK> profile_functions{};
  std::optional<tsl::ErrorMode> error_mode{};
};

// The resource and scope contexts, modified-path logging on, then `steps` in
// order and the error mode; the first failing step's error, unchanged.
template <class R>
Result<tsl::ParserCollection<R>> NewParserCollectionOf(const component::TelemetrySettings& settings,
                                                       std::vector<CollectionOption<R>> steps,
                                                       std::optional<tsl::ErrorMode> error_mode) {
  Result<tsl::ParserCollection<R>> pc = tsl::NewParserCollection<R>(settings, {.modified_paths_logging = true});
  if (!pc.ok()) return pc.error();
  if (Error err = WithCommonContextParsers<R>()(*pc)) return err;
  for (const CollectionOption<R>& step : steps) {
    if (Error err = step(*pc)) return err;
  }
  if (error_mode) pc->SetErrorMode(std::move(*error_mode));
  return pc;
}

inline Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                          LogCollectionOptions opts) {
  return NewParserCollectionOf<LogsConsumerPtr>(settings, {WithLogParser(std::move(opts.log_functions))},
                                                std::move(opts.error_mode));
}
inline Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                                MetricCollectionOptions opts) {
  return NewParserCollectionOf<MetricsConsumerPtr>(
      settings,
      {WithMetricParser(std::move(opts.metric_functions)), WithDataPointParser(std::move(opts.data_point_functions)),
       WithExemplarParser(std::move(opts.exemplar_functions))},
      std::move(opts.error_mode));
}
inline Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                              TraceCollectionOptions opts) {
  return NewParserCollectionOf<TracesConsumerPtr>(
      settings,
      {WithSpanParser(std::move(opts.span_functions)), WithSpanEventParser(std::move(opts.span_event_functions))},
      std::move(opts.error_mode));
}
inline Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                                  ProfileCollectionOptions opts) {
  return NewParserCollectionOf<ProfilesConsumerPtr>(settings, {WithProfileParser(std::move(opts.profile_functions))},
                                                    std::move(opts.error_mode));
}

// One group: with its named context (paths prefixed) or the inferred one.
template <class R>
Result<R> ParseContextStatements(const tsl::ParserCollection<R>& pc, const ContextStatements& group) {
  if (!group.context.value.empty()) return pc.ParseStatementsWithContext(group.context.value, group, true);
  return pc.ParseStatements(group, {.conditions = group.conditions});
}

}  // namespace quarnel::transformprocessor::common
