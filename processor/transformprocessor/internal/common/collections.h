// The parser collections of the four signals: each knows the resource and
// scope contexts and the signal's own contexts, and turns one configured
// group into that signal's consumer.
//
//   auto pc = NewLogParserCollection(settings, {WithLogParser(LogFunctions()), WithLogErrorMode(mode)});
//   Result<LogsConsumerPtr> group = ParseContextStatements(*pc, statements);
//
// A group that names its context has the context put in front of its
// unprefixed statement paths (the changed texts are logged at info level);
// a group without one has its context inferred from its statements and
// conditions together. Conditions are bound against the context's condition
// map (functions.h), statements against its statement map. A group without
// error_mode takes the collection's (empty for the configuration check).
#pragma once

#include <vector>

#include "processor/transformprocessor/internal/common/consumers.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "tsl/collection.h"

namespace quarnel::transformprocessor::common {

using LogParserCollection = tsl::ParserCollection<LogsConsumerPtr>;
using MetricParserCollection = tsl::ParserCollection<MetricsConsumerPtr>;
using TraceParserCollection = tsl::ParserCollection<TracesConsumerPtr>;
using ProfileParserCollection = tsl::ParserCollection<ProfilesConsumerPtr>;

// The signals' own contexts, each parsed with the given statement map.
LogParserCollection::Option WithLogParser(tsl::FactoryMap<LogK> functions);
MetricParserCollection::Option WithMetricParser(tsl::FactoryMap<MetricK> functions);
MetricParserCollection::Option WithDataPointParser(tsl::FactoryMap<DataPointK> functions);
MetricParserCollection::Option WithExemplarParser(tsl::FactoryMap<ExemplarK> functions);
TraceParserCollection::Option WithSpanParser(tsl::FactoryMap<SpanK> functions);
TraceParserCollection::Option WithSpanEventParser(tsl::FactoryMap<SpanEventK> functions);
ProfileParserCollection::Option WithProfileParser(tsl::FactoryMap<ProfileK> functions);

inline LogParserCollection::Option WithLogErrorMode(tsl::ErrorMode m) {
  return tsl::WithParserCollectionErrorMode<LogsConsumerPtr>(std::move(m));
}
inline MetricParserCollection::Option WithMetricErrorMode(tsl::ErrorMode m) {
  return tsl::WithParserCollectionErrorMode<MetricsConsumerPtr>(std::move(m));
}
inline TraceParserCollection::Option WithTraceErrorMode(tsl::ErrorMode m) {
  return tsl::WithParserCollectionErrorMode<TracesConsumerPtr>(std::move(m));
}
inline ProfileParserCollection::Option WithProfileErrorMode(tsl::ErrorMode m) {
  return tsl::WithParserCollectionErrorMode<ProfilesConsumerPtr>(std::move(m));
}

// The resource and scope contexts (ResourceFunctions, ScopeFunctions);
// defined for the four consumer pointer types.
template <class R>
typename tsl::ParserCollection<R>::Option WithCommonContextParsers();

// The resource and scope contexts, modified-path logging on, then `opts` in
// order; the first failing option's error, unchanged.
template <class R>
Result<tsl::ParserCollection<R>> NewParserCollectionOf(const component::TelemetrySettings& settings,
                                                       std::vector<typename tsl::ParserCollection<R>::Option> opts) {
  std::vector<typename tsl::ParserCollection<R>::Option> all{WithCommonContextParsers<R>(),
                                                             tsl::EnableParserCollectionModifiedPathsLogging<R>(true)};
  for (auto& o : opts) all.push_back(std::move(o));
  return tsl::NewParserCollection<R>(settings, std::move(all));
}

inline Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                          std::vector<LogParserCollection::Option> opts) {
  return NewParserCollectionOf<LogsConsumerPtr>(settings, std::move(opts));
}
inline Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                                std::vector<MetricParserCollection::Option> opts) {
  return NewParserCollectionOf<MetricsConsumerPtr>(settings, std::move(opts));
}
inline Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                              std::vector<TraceParserCollection::Option> opts) {
  return NewParserCollectionOf<TracesConsumerPtr>(settings, std::move(opts));
}
inline Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                                  std::vector<ProfileParserCollection::Option> opts) {
  return NewParserCollectionOf<ProfilesConsumerPtr>(settings, std::move(opts));
}

// One group: with its named context (paths prefixed) or the inferred one.
template <class R>
Result<R> ParseContextStatements(const tsl::ParserCollection<R>& pc, const ContextStatements& group) {
  if (!group.context.value.empty()) return pc.ParseStatementsWithContext(group.context.value, group, true);
  return pc.ParseStatements(group, {tsl::WithContextInferenceConditions(group.conditions)});
}

}  // namespace quarnel::transformprocessor::common
