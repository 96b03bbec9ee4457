/*
 * Parses a configuration's conditions and reports each faulty one at the place it was written.
 * ParseConditionGroups checks the condition groups through per-signal parser collections, and
 * ParseContextLists checks the per-context lists through expression builders. Both parse a group
 * or list as a whole first, and only when that fails parse its conditions one at a time to find
 * which ones to name in hints. The two checks keep no parsed result, only errors. Function tables
 * come from TablesOf throughout, so the same functions are known in both.
 */
#include "processor/filterprocessor/parsing.h"

#include "component/component.h"
#include "internal/base/hint.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/internal/tslerror/tslerror.h"
#include "tsl/statements.h"

namespace quarnel::filterprocessor {

FunctionTables StandardFunctionTables() {
  return {.resource = filter::expr::StandardResourceFuncs(),
          .data_point = filter::expr::StandardDataPointFuncs(),
          .log = filter::expr::StandardLogFuncs(),
          .metric = filter::expr::StandardMetricFuncs(),
          .span_event = filter::expr::StandardSpanEventFuncs(),
          .span = filter::expr::StandardSpanFuncs(),
          .profile = filter::expr::StandardProfileFuncs()};
}

const FunctionTables& TablesOf(const Config& c) {
  // The reference may point into c, so it must not be used after c is gone or its functions are
  // replaced.
  if (c.functions) return *c.functions;
  // Built on the first call that needs it and then shared, so later calls do not assemble the
  // tables again.
  static const FunctionTables standard = StandardFunctionTables();
  return standard;
}

Result<condition::TraceParserCollection> NewTraceParserCollection(const Config& c,
                                                                  const component::TelemetrySettings& set) {
  // Span and span event conditions each get their own function table. The error mode is the
  // configuration's own, unlike in ParseContextLists, which sets its own.
  const FunctionTables& t = TablesOf(c);
  return condition::NewTraceParserCollection(set, {.span_functions = t.span,
                                                   .span_event_functions = t.span_event,
                                                   .resource_functions = t.resource,
                                                   .error_mode = c.error_mode.value});
}

Result<condition::MetricParserCollection> NewMetricParserCollection(const Config& c,
                                                                    const component::TelemetrySettings& set) {
  // Metric and data point functions are separate tables, so a function known in one context need
  // not be known in the other.
  const FunctionTables& t = TablesOf(c);
  return condition::NewMetricParserCollection(set, {.metric_functions = t.metric,
                                                    .data_point_functions = t.data_point,
                                                    .resource_functions = t.resource,
                                                    .error_mode = c.error_mode.value});
}

Result<condition::LogParserCollection> NewLogParserCollection(const Config& c,
                                                              const component::TelemetrySettings& set) {
  const FunctionTables& t = TablesOf(c);
  return condition::NewLogParserCollection(
      set, {.log_functions = t.log, .resource_functions = t.resource, .error_mode = c.error_mode.value});
}

Result<condition::ProfileParserCollection> NewProfileParserCollection(const Config& c,
                                                                      const component::TelemetrySettings& set) {
  const FunctionTables& t = TablesOf(c);
  return condition::NewProfileParserCollection(
      set, {.profile_functions = t.profile, .resource_functions = t.resource, .error_mode = c.error_mode.value});
}

namespace {

// Parses every group of one signal, appending the errors; false when the
// collection could not be built (its error appended alone).
// A condition's error, with its text and a caret under the place of the
// error when the error knows it.
std::string WithCaret(const Error& err, const std::string& text) {
  // Starts from the plain message, which is returned as it is when the error carries no usable
  // position.
  std::string line = err.Message();
  if (const auto* p = As<tsl::tslerror::PositionedError>(err); p != nullptr && p->GetPosition()) {
    const int64_t offset = p->GetPosition()->Offset();
    // An offset equal to the text's length is accepted, which puts the caret just after the last
    // character. For a text of 10 characters, offset 10 gets a caret and 11 does not. Negative
    // offsets are ruled out before the cast to an unsigned type.
    if (offset >= 0 && static_cast<size_t>(offset) <= text.size()) {
      line += TextWithCaret(text, static_cast<size_t>(offset));
    }
  }
  return line;
}

// Requires groups to be set, as it is dereferenced unchecked; callers test NonEmpty first. A group
// that fails to parse does not make the result false: its error goes into errs and the next group
// is tried.
template <class Collection>
bool ParseGroups(const Result<Collection>& pc, const std::optional<std::vector<ContextConditions>>& groups,
                 const std::string& key, bool plain, std::vector<Error>& errs) {
  if (!pc.ok()) {
    // Replaces errors gathered from earlier signals rather than adding to them. The caller returns
    // errs.front(), which is this error only because nothing stands before it.
    errs = {pc.error()};
    return false;
  }
  for (size_t gi = 0; gi < groups->size(); ++gi) {
    const ContextConditions& g = (*groups)[gi];
    auto r = pc->ParseContextConditions(g);
    if (r.ok()) continue;
    // Each condition that fails on its own, at the place it was written:
    // `log_conditions[1]` in a plain list, else
    // `log_conditions[0]::conditions[1]`.
    std::vector<HintLine> lines;
    for (size_t i = 0; i < g.conditions.size(); ++i) {
      // A copy of the whole group, so the condition is parsed alone under the group's other
      // settings.
      ContextConditions one = g;
      one.conditions = {g.conditions[i]};
      auto alone = pc->ParseContextConditions(one);
      if (alone.ok()) continue;
      const std::string place = plain ? key + "[" + std::to_string(i) + "]"
                                      : key + "[" + std::to_string(gi) + "]::conditions[" + std::to_string(i) + "]";
      lines.push_back({place, WithCaret(alone.error(), g.conditions[i])});
    }
    // The error of the whole group is kept as the main one. If every condition parses on its own,
    // lines is empty and the error goes out without hints.
    errs.push_back(WithHints(r.error(), std::move(lines)));
  }
  return true;
}

// Tells whether the list under key was written as plain conditions rather than as groups, which
// decides how ParseGroups names a place.
bool Plain(const Config& c, std::string_view key) {
  return std::find(c.plain_condition_lists.begin(), c.plain_condition_lists.end(), key) !=
         c.plain_condition_lists.end();
}

// The test for a value comes first because it guards the dereference.
bool NonEmpty(const std::optional<std::vector<ContextConditions>>& g) { return g && !g->empty(); }

}  // namespace

Error ParseConditionGroups(const Config& c) {
  // Validation writes no log entries: the default settings' logger discards.
  const component::TelemetrySettings set;
  std::vector<Error> errs;
  // && stops at an unset or empty list, so no collection is built for a signal without groups.
  // Parse errors leave ParseGroups true and the next signal is checked; only a collection that
  // cannot be built returns here.
  if (NonEmpty(c.trace_conditions) && !ParseGroups(NewTraceParserCollection(c, set), c.trace_conditions,
                                                   "trace_conditions", Plain(c, "trace_conditions"), errs)) {
    return errs.front();
  }
  if (NonEmpty(c.metric_conditions) && !ParseGroups(NewMetricParserCollection(c, set), c.metric_conditions,
                                                    "metric_conditions", Plain(c, "metric_conditions"), errs)) {
    return errs.front();
  }
  if (NonEmpty(c.log_conditions) && !ParseGroups(NewLogParserCollection(c, set), c.log_conditions, "log_conditions",
                                                 Plain(c, "log_conditions"), errs)) {
    return errs.front();
  }
  if (NonEmpty(c.profile_conditions) && !ParseGroups(NewProfileParserCollection(c, set), c.profile_conditions,
                                                     "profile_conditions", Plain(c, "profile_conditions"), errs)) {
    return errs.front();
  }
  // Reached when each collection needed could be built; the errors stand in the order of the
  // signals, and within a signal in the order of its groups.
  return Join(errs, "; ");
}

namespace {

// The list built with the context's builder; when it fails, the error
// carries a hint for each condition that fails on its own: its place
// ("logs::log_record[1]"), its error and its text with a caret under the
// place of the error.
template <class K, class Builder>
Error CheckList(Builder builder, const std::optional<std::vector<std::string>>& list,
                const tsl::FactoryMap<K>& functions, const tsl::ErrorMode& mode,
                const component::TelemetrySettings& set, const std::string& place, filter::expr::BoolExprPtr<K>* out) {
  // An unset list gives no error and leaves *out alone. A failure therefore implies that the list
  // is set, which the loop below relies on when it dereferences it.
  Error err = BuildList(builder, list, functions, mode, set, out);
  if (!err) return err;
  std::vector<HintLine> lines;
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string& text = (*list)[i];
    // The condition goes in as a list of one, with the same functions, mode and settings as the
    // full list. The expression is thrown away, since only its error matters.
    Result<filter::expr::BoolExprPtr<K>> one = builder({text}, functions, mode, set, {});
    if (one.ok()) continue;
    lines.push_back({place + "[" + std::to_string(i) + "]", WithCaret(one.error(), text)});
  }
  // err remains the error of the whole list; the hints only add to it. With conditions 0 and 2 of
  // "traces::span" at fault, they are placed at "traces::span[0]" and "traces::span[2]".
  return WithHints(std::move(err), std::move(lines));
}

}  // namespace

Error ParseContextLists(const Config& c) {
  const component::TelemetrySettings set;
  const FunctionTables& t = TablesOf(c);
  tsl::ErrorMode mode;
  // Set whatever error mode the configuration has.
  mode.value = tsl::ErrorMode::kPropagate;
  std::vector<Error> errs;
  // CheckList returns an empty error for a good or unset list, and this keeps those out of the
  // joined result.
  auto add = [&](Error err) {
    if (err) errs.push_back(std::move(err));
  };
  using namespace filter::expr;  // NOLINT(google-build-using-namespace): the nine builders
  // These exist because CheckList needs somewhere to put its result. They are not read, so the
  // resource one can be reused for all four signals, each success overwriting the last.
  filter::expr::BoolExprPtr<tsl::tslresource::TransformContext> resource;
  filter::expr::BoolExprPtr<tsl::tslspan::TransformContext> span;
  filter::expr::BoolExprPtr<tsl::tslspanevent::TransformContext> span_event;
  filter::expr::BoolExprPtr<tsl::tslmetric::TransformContext> metric;
  filter::expr::BoolExprPtr<tsl::tsldatapoint::TransformContext> data_point;
  filter::expr::BoolExprPtr<tsl::tsllog::TransformContext> log;
  filter::expr::BoolExprPtr<tsl::tslprofile::TransformContext> profile;
  // Each list is checked even after another has failed, so one run reports the faults of all
  // signals. The place strings are the prefixes shown in the hints and must follow the
  // configuration's keys.
  add(CheckList(NewBoolExprForResourceWithOptions, c.traces.resource, t.resource, mode, set, "traces::resource",
                &resource));
  add(CheckList(NewBoolExprForSpanWithOptions, c.traces.span, t.span, mode, set, "traces::span", &span));
  add(CheckList(NewBoolExprForSpanEventWithOptions, c.traces.spanevent, t.span_event, mode, set, "traces::spanevent",
                &span_event));
  add(CheckList(NewBoolExprForResourceWithOptions, c.metrics.resource, t.resource, mode, set, "metrics::resource",
                &resource));
  add(CheckList(NewBoolExprForMetricWithOptions, c.metrics.metric, t.metric, mode, set, "metrics::metric", &metric));
  add(CheckList(NewBoolExprForDataPointWithOptions, c.metrics.datapoint, t.data_point, mode, set, "metrics::datapoint",
                &data_point));
  add(CheckList(NewBoolExprForResourceWithOptions, c.logs.resource, t.resource, mode, set, "logs::resource",
                &resource));
  add(CheckList(NewBoolExprForLogWithOptions, c.logs.log_record, t.log, mode, set, "logs::log_record", &log));
  add(CheckList(NewBoolExprForResourceWithOptions, c.profiles.resource, t.resource, mode, set, "profiles::resource",
                &resource));
  add(CheckList(NewBoolExprForProfileWithOptions, c.profiles.profile, t.profile, mode, set, "profiles::profile",
                &profile));
  return Join(errs, "; ");
}

}  // namespace quarnel::filterprocessor
