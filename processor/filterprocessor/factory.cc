/*
 * Builds the filter processors and the factory that hands them out. NewFactory fixes the function
 * tables once, in an immutable record shared by the creation callbacks and by every default
 * configuration it makes. A callback logs replaced tables, takes the Config out of the generic
 * pointer, has the signal's builder turn it into a processor, and wraps that processor's Process
 * for the pipeline. The builders shown here take the first configured style and produce a list of
 * consumers, which may be empty when nothing is configured. A condition that does not build fails
 * the creation, so no processor exists with part of its conditions.
 */
#include <utility>

#include "internal/filter/filterlog/filterlog.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filterspan/filterspan.h"
#include "processor/filterprocessor/factory.h"
#include "processor/filterprocessor/processors.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace quarnel::filterprocessor {

namespace internal {

using filter::expr::NewBoolExprForLogWithOptions;
using filter::expr::NewBoolExprForProfileWithOptions;
using filter::expr::NewBoolExprForResourceWithOptions;
using filter::expr::NewBoolExprForSpanEventWithOptions;
using filter::expr::NewBoolExprForSpanWithOptions;

// Chooses one style and ignores the rest: condition groups first, then the per-context lists, then
// the include/exclude rules. Each branch only fills `consumers`, so the processor made at the end
// does not know which style it came from.
Result<std::shared_ptr<const LogsProcessor>> NewLogsProcessor(const Config& c, const component::CreateSettings& set) {
  Result<FilterTelemetry> tel = NewFilterTelemetry(set, "logs");
  if (!tel.ok()) return Errorf("error creating filter processor telemetry: {}", tel.error());
  const FunctionTables& t = TablesOf(c);
  std::vector<condition::LogsConsumer> consumers;
  // Guards the dereference below and also lets an empty list fall through to the next style, as if
  // the key had not been written.
  if (NonEmpty(c.log_conditions)) {
    auto parsed = ParseGroups<condition::LogParserCollection, condition::LogsConsumer>(
        NewLogParserCollection(c, set.telemetry), *c.log_conditions);
    if (!parsed.ok()) return parsed.error();
    consumers = std::move(parsed).value();
  } else if (c.logs.resource || c.logs.log_record) {
    // Both lists go into one consumer, unlike the groups, which are parsed into a vector of them.
    condition::LogsConsumer k;
    // The branch is entered when either list is set, so BuildList may be handed an unset one. With
    // only logs.log_record configured, this call gets an empty optional for the resource list.
    if (Error err = BuildList(NewBoolExprForResourceWithOptions, c.logs.resource, t.resource, ModeOf(c), set.telemetry,
                              &k.resource_expr)) {
      return err;
    }
    if (Error err = BuildList(NewBoolExprForLogWithOptions, c.logs.log_record, t.log, ModeOf(c), set.telemetry,
                              &k.log_expr)) {
      return err;
    }
    consumers.push_back(std::move(k));
  } else {
    filterconfig::MatchConfig mc;
    // A rule that holds nothing but a match_type counts as absent. With `include: {match_type:
    // strict}` mc.include stays unset and a DEBUG record passes, instead of being tested against a
    // rule that names nothing to match.
    if (c.logs.include && !c.logs.include->IsEmpty()) mc.include = c.logs.include->MatchProperties();
    if (c.logs.exclude && !c.logs.exclude->IsEmpty()) mc.exclude = c.logs.exclude->MatchProperties();
    auto skip = filterlog::NewSkipExpr(mc);
    if (!skip.ok()) return Errorf("failed to build skip matcher: {}", skip.error());
    // This tests the expression inside the successful result, not the result, which was checked
    // just above. A null expression means there is nothing to skip by; no consumer is added and
    // batches pass unchanged.
    if (*skip) consumers.push_back(condition::LogsConsumer{.log_expr = std::move(skip).value()});
  }
  // The processor takes over the consumers and the telemetry. The text is the message logged when
  // processing a batch fails.
  return std::make_shared<const LogsProcessor>(std::move(consumers), std::move(tel).value(), set.telemetry.logger,
                                               "failed processing logs");
}

namespace {

// Gives the log line below a readable value for a side that is not configured.
std::string MatchTypeOrNone(const std::optional<filterconfig::MatchProperties>& p) {
  return p ? p->config.match_type : "[None]";
}

}  // namespace

// Follows the same order of styles as the logs builder, with three contexts in the middle one. The
// legacy rules come from c.spans, a top-level setting of its own, and not from c.traces.
Result<std::shared_ptr<const TracesProcessor>> NewTracesProcessor(const Config& c,
                                                                  const component::CreateSettings& set) {
  Result<FilterTelemetry> tel = NewFilterTelemetry(set, "traces");
  if (!tel.ok()) return Errorf("error creating filter processor telemetry: {}", tel.error());
  const FunctionTables& t = TablesOf(c);
  std::vector<condition::TracesConsumer> consumers;
  if (NonEmpty(c.trace_conditions)) {
    auto parsed = ParseGroups<condition::TraceParserCollection, condition::TracesConsumer>(
        NewTraceParserCollection(c, set.telemetry), *c.trace_conditions);
    if (!parsed.ok()) return parsed.error();
    consumers = std::move(parsed).value();
  } else if (c.traces.resource || c.traces.span || c.traces.spanevent) {
    // One consumer carries the resource, span and span event expressions together. Each list is
    // built with the table of its own context, so a function known only to spans does not parse in
    // the event list.
    condition::TracesConsumer k;
    if (Error err = BuildList(NewBoolExprForResourceWithOptions, c.traces.resource, t.resource, ModeOf(c),
                              set.telemetry, &k.resource_expr)) {
      return err;
    }
    if (Error err = BuildList(NewBoolExprForSpanWithOptions, c.traces.span, t.span, ModeOf(c), set.telemetry,
                              &k.span_expr)) {
      return err;
    }
    if (Error err = BuildList(NewBoolExprForSpanEventWithOptions, c.traces.spanevent, t.span_event, ModeOf(c),
                              set.telemetry, &k.span_event_expr)) {
      return err;
    }
    consumers.push_back(std::move(k));
  } else {
    // The span rules already have the matcher's form, so they go in whole, without the conversion
    // the log rules need.
    auto skip = filterspan::NewSkipExpr(c.spans);
    if (!skip.ok()) return skip.error();
    if (*skip) consumers.push_back(condition::TracesConsumer{.span_expr = std::move(skip).value()});
    // Written on each creation that reaches this branch, even with no rule at all; both values are
    // then "[None]".
    set.telemetry.logger.Info("Span filter configured", {{"[Include] match_type", MatchTypeOrNone(c.spans.include)},
                                                         {"[Exclude] match_type", MatchTypeOrNone(c.spans.exclude)}});
  }
  return std::make_shared<const TracesProcessor>(std::move(consumers), std::move(tel).value(), set.telemetry.logger,
                                                 "failed processing traces");
}

// Has no include/exclude branch. When neither groups nor lists are configured, `consumers` stays
// empty and the processor passes its batches on.
Result<std::shared_ptr<const ProfilesProcessor>> NewProfilesProcessor(const Config& c,
                                                                      const component::CreateSettings& set) {
  Result<FilterTelemetry> tel = NewFilterTelemetry(set, "profiles");
  if (!tel.ok()) return Errorf("error creating filter processor telemetry: {}", tel.error());
  const FunctionTables& t = TablesOf(c);
  std::vector<condition::ProfilesConsumer> consumers;
  if (NonEmpty(c.profile_conditions)) {
    auto parsed = ParseGroups<condition::ProfileParserCollection, condition::ProfilesConsumer>(
        NewProfileParserCollection(c, set.telemetry), *c.profile_conditions);
    if (!parsed.ok()) return parsed.error();
    consumers = std::move(parsed).value();
  } else if (c.profiles.resource || c.profiles.profile) {
    condition::ProfilesConsumer k;
    if (Error err = BuildList(NewBoolExprForResourceWithOptions, c.profiles.resource, t.resource, ModeOf(c),
                              set.telemetry, &k.resource_expr)) {
      return err;
    }
    if (Error err = BuildList(NewBoolExprForProfileWithOptions, c.profiles.profile, t.profile, ModeOf(c), set.telemetry,
                              &k.profile_expr)) {
      return err;
    }
    consumers.push_back(std::move(k));
  }
  return std::make_shared<const ProfilesProcessor>(std::move(consumers), std::move(tel).value(), set.telemetry.logger,
                                                   "failed processing profiles");
}

}  // namespace internal

namespace {

// Turns a generic configuration into the filter's own record, and a record of another type into an
// error instead of a null pointer. The pointer is borrowed from `cfg`, so `cfg` has to outlive its
// use.
Result<const Config*> ConfigOf(const component::ConfigPtr& cfg) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a filter processor configuration record");
  return c;
}

template <class B, class P>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const P> p) {
  // The lambda holds the shared pointer by value, so the processor lives as long as the function
  // given to the pipeline. Callers name B and let P be deduced, as in Fn<tlog::Logs>(*p). P is
  // const, which limits Process to const methods.
  return [p](const Context& ctx, B b) { return p->Process(ctx, std::move(b)); };
}

// The factory's tables and which of them an option replaced (the flags
// select the debug lines logged when a processor is created).
struct FactoryRecord {
  FunctionTables functions;
  // Unlike the other flags, this one concerns all four signals, since each of them reads the
  // resource table.
  bool resource_overridden = false;
  bool data_point_overridden = false;
  bool log_overridden = false;
  bool metric_overridden = false;
  bool span_event_overridden = false;
  bool span_overridden = false;
  bool profile_overridden = false;
};

// A table of the options replaces the standard one.
template <class Table>
void Replace(Table& table, const std::optional<Table>& given, bool& overridden) {
  // Presence decides, not content: an empty table given in the options replaces the standard one
  // and leaves that context without functions, while an unset option leaves both table and flag
  // alone.
  if (!given) return;
  table = *given;
  overridden = true;
}

// Process removes elements from the batch in place, so the pipeline must be told that the data is
// changed.
const processorhelper::Options kMutates{.capabilities = consumer::Capabilities{.mutates_data = true}};

// The signal's debug line when an option replaced one of its tables.
void LogOverrides(const FactoryRecord& r, const Logger& logger, std::string_view signal) {
  // `signal` must be one of the four plural names the callbacks pass; another string logs nothing.
  // Once one table of the signal is replaced, the line carries the flags of all its contexts, the
  // false ones too. A replaced log table is therefore silent for traces.
  if (signal == "metrics" && (r.resource_overridden || r.metric_overridden || r.data_point_overridden)) {
    logger.Debug(
        "non-default TSL metric functions have been registered in the \"filter\" processor",
        {{"resource", r.resource_overridden}, {"metric", r.metric_overridden}, {"datapoint", r.data_point_overridden}});
  }
  if (signal == "logs" && (r.resource_overridden || r.log_overridden)) {
    logger.Debug("non-default TSL log functions have been registered in the \"filter\" processor",
                 {{"resource", r.resource_overridden}, {"log", r.log_overridden}});
  }
  if (signal == "traces" && (r.resource_overridden || r.span_overridden || r.span_event_overridden)) {
    logger.Debug(
        "non-default TSL trace functions have been registered in the \"filter\" processor",
        {{"resource", r.resource_overridden}, {"span", r.span_overridden}, {"spanevent", r.span_event_overridden}});
  }
  if (signal == "profiles" && (r.resource_overridden || r.profile_overridden)) {
    logger.Debug("non-default TSL profile functions have been registered in the \"filter\" processor",
                 {{"resource", r.resource_overridden}, {"profile", r.profile_overridden}});
  }
}

}  // namespace

void RegisterGates() {
  (void)DefaultErrorModeIgnoreGate();
  filtermatcher::RegisterGates();
}

std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts) {
  // Comes first, so the gates are registered before a configuration or a processor is made through
  // this factory.
  RegisterGates();
  FactoryRecord record;
  // The standard tables must be in place before the Replace calls; assigned afterwards, they would
  // overwrite the tables from the options.
  record.functions = StandardFunctionTables();
  Replace(record.functions.resource, opts.resource_functions, record.resource_overridden);
  Replace(record.functions.data_point, opts.data_point_functions, record.data_point_overridden);
  Replace(record.functions.log, opts.log_functions, record.log_overridden);
  Replace(record.functions.metric, opts.metric_functions, record.metric_overridden);
  Replace(record.functions.span_event, opts.span_event_functions, record.span_event_overridden);
  Replace(record.functions.span, opts.span_functions, record.span_overridden);
  Replace(record.functions.profile, opts.profile_functions, record.profile_overridden);
  // From here on the record is const and shared, so the callbacks and the configurations can read
  // it without a lock.
  auto rec = std::make_shared<const FactoryRecord>(std::move(record));
  // An aliasing pointer: it points at the tables inside the record but shares ownership of the
  // whole record. Nothing is copied, and a configuration that outlives the factory still keeps its
  // tables alive.
  auto tables = std::shared_ptr<const FunctionTables>(rec, &rec->functions);

  auto logs = [rec](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                    consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    // Runs before the configuration is looked at, so the line appears even when the creation then
    // fails.
    LogOverrides(*rec, set.telemetry.logger, "logs");
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    // The first star opens the Result, the second follows the pointer to the Config.
    auto p = internal::NewLogsProcessor(**c, set);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next), Fn<tlog::Logs>(*p), kMutates);
  };
  auto traces = [rec](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                      consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    LogOverrides(*rec, set.telemetry.logger, "traces");
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    auto p = internal::NewTracesProcessor(**c, set);
    if (!p.ok()) return p.error();
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next), Fn<ttrace::Traces>(*p), kMutates);
  };
  auto metrics = [rec](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                       consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    LogOverrides(*rec, set.telemetry.logger, "metrics");
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    auto p = internal::NewMetricsProcessor(**c, set);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), Fn<tmetric::Metrics>(*p), kMutates);
  };
  // Same steps as the other signals, but through xprocessorhelper, which has the profiles wrapper.
  auto profiles = [rec](
                      const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                      consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    LogOverrides(*rec, set.telemetry.logger, "profiles");
    auto c = ConfigOf(cfg);
    if (!c.ok()) return c.error();
    auto p = internal::NewProfilesProcessor(**c, set);
    if (!p.ok()) return p.error();
    return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), Fn<tprofile::Profiles>(*p), kMutates);
  };
  // Every default configuration points at the shared tables. That is how replaced tables reach the
  // builders, which are given only the Config and the settings; a configuration made elsewhere
  // would not carry this factory's options.
  return xprocessor::NewFactory(ComponentType(), {[tables] {
                                  Config c;
                                  c.functions = tables;
                                  return component::NewConfig(std::move(c));
                                }},
                                {.traces = {traces, component::StabilityLevel::Alpha},
                                 .metrics = {metrics, component::StabilityLevel::Alpha},
                                 .logs = {logs, component::StabilityLevel::Alpha},
                                 .profiles = {profiles, component::StabilityLevel::Development}});
}

}  // namespace quarnel::filterprocessor
