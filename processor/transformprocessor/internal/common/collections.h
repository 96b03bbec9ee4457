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

#include <functional>
#include <vector>

#include "processor/transformprocessor/internal/common/consumers.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "tsl/collection.h"

namespace quarnel::transformprocessor::common {

using LogParserCollection = tsl::ParserCollection<LogsConsumerPtr>;
using MetricParserCollection = tsl::ParserCollection<MetricsConsumerPtr>;
using TraceParserCollection = tsl::ParserCollection<TracesConsumerPtr>;
using ProfileParserCollection = tsl::ParserCollection<ProfilesConsumerPtr>;

// A step applied to a collection once made: registers a context or sets
// the error mode; fails when the context's parser cannot be built.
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

inline CollectionOption<LogsConsumerPtr> WithLogErrorMode(tsl::ErrorMode m) {
  return [m = std::move(m)](tsl::ParserCollection<LogsConsumerPtr>& pc) {
    pc.SetErrorMode(m);
    return Error();
  };
}
inline CollectionOption<MetricsConsumerPtr> WithMetricErrorMode(tsl::ErrorMode m) {
  return [m = std::move(m)](tsl::ParserCollection<MetricsConsumerPtr>& pc) {
    pc.SetErrorMode(m);
    return Error();
  };
}
inline CollectionOption<TracesConsumerPtr> WithTraceErrorMode(tsl::ErrorMode m) {
  return [m = std::move(m)](tsl::ParserCollection<TracesConsumerPtr>& pc) {
    pc.SetErrorMode(m);
    return Error();
  };
}
inline CollectionOption<ProfilesConsumerPtr> WithProfileErrorMode(tsl::ErrorMode m) {
  return [m = std::move(m)](tsl::ParserCollection<ProfilesConsumerPtr>& pc) {
    pc.SetErrorMode(m);
    return Error();
  };
}

// The resource and scope contexts (ResourceFunctions, ScopeFunctions);
// defined for the four consumer pointer types.
template <class R>
CollectionOption<R> WithCommonContextParsers();

// The resource and scope contexts, modified-path logging on, then `opts` in
// order; the first failing option's error, unchanged.
template <class R>
Result<tsl::ParserCollection<R>> NewParserCollectionOf(const component::TelemetrySettings& settings,
                                                       std::vector<CollectionOption<R>> opts) {
  Result<tsl::ParserCollection<R>> pc = tsl::NewParserCollection<R>(settings, {.modified_paths_logging = true});
  if (!pc.ok()) return pc.error();
  if (Error err = WithCommonContextParsers<R>()(*pc)) return err;
  for (const CollectionOption<R>& o : opts) {
    if (Error err = o(*pc)) return err;
  }
  return pc;
}

inline Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                          std::vector<CollectionOption<LogsConsumerPtr>> opts) {
  return NewParserCollectionOf<LogsConsumerPtr>(settings, std::move(opts));
}
inline Result<MetricParserCollection> NewMetricParserCollection(
    const component::TelemetrySettings& settings, std::vector<CollectionOption<MetricsConsumerPtr>> opts) {
  return NewParserCollectionOf<MetricsConsumerPtr>(settings, std::move(opts));
}
inline Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                              std::vector<CollectionOption<TracesConsumerPtr>> opts) {
  return NewParserCollectionOf<TracesConsumerPtr>(settings, std::move(opts));
}
inline Result<ProfileParserCollection> NewProfileParserCollection(
    const component::TelemetrySettings& settings, std::vector<CollectionOption<ProfilesConsumerPtr>> opts) {
  return NewParserCollectionOf<ProfilesConsumerPtr>(settings, std::move(opts));
}

// One group: with its named context (paths prefixed) or the inferred one.
template <class R>
Result<R> ParseContextStatements(const tsl::ParserCollection<R>& pc, const ContextStatements& group) {
  if (!group.context.value.empty()) return pc.ParseStatementsWithContext(group.context.value, group, true);
  return pc.ParseStatements(group, {.conditions = group.conditions});
}

}  // namespace quarnel::transformprocessor::common
