#include "processor/filterprocessor/parsing.h"

#include "component/component.h"
#include "internal/filter/expr/funcs.h"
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
  if (c.functions) return *c.functions;
  static const FunctionTables standard = StandardFunctionTables();
  return standard;
}

Result<condition::TraceParserCollection> NewTraceParserCollection(const Config& c,
                                                                  const component::TelemetrySettings& set) {
  const FunctionTables& t = TablesOf(c);
  return condition::NewTraceParserCollection(set, {.span_functions = t.span,
                                                   .span_event_functions = t.span_event,
                                                   .resource_functions = t.resource,
                                                   .error_mode = c.error_mode.value});
}

Result<condition::MetricParserCollection> NewMetricParserCollection(const Config& c,
                                                                    const component::TelemetrySettings& set) {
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
template <class Collection>
bool ParseGroups(const Result<Collection>& pc, const std::optional<std::vector<ContextConditions>>& groups,
                 std::vector<Error>& errs) {
  if (!pc.ok()) {
    errs = {pc.error()};
    return false;
  }
  for (const ContextConditions& g : *groups) {
    auto r = pc->ParseContextConditions(g);
    if (!r.ok()) errs.push_back(r.error());
  }
  return true;
}

bool NonEmpty(const std::optional<std::vector<ContextConditions>>& g) { return g && !g->empty(); }

}  // namespace

Error ParseConditionGroups(const Config& c) {
  // Validation writes no log entries: the default settings' logger discards.
  const component::TelemetrySettings set;
  std::vector<Error> errs;
  if (NonEmpty(c.trace_conditions) && !ParseGroups(NewTraceParserCollection(c, set), c.trace_conditions, errs)) {
    return errs.front();
  }
  if (NonEmpty(c.metric_conditions) && !ParseGroups(NewMetricParserCollection(c, set), c.metric_conditions, errs)) {
    return errs.front();
  }
  if (NonEmpty(c.log_conditions) && !ParseGroups(NewLogParserCollection(c, set), c.log_conditions, errs)) {
    return errs.front();
  }
  if (NonEmpty(c.profile_conditions) && !ParseGroups(NewProfileParserCollection(c, set), c.profile_conditions, errs)) {
    return errs.front();
  }
  return Join(errs, "; ");
}

Error ParseContextLists(const Config& c) {
  const component::TelemetrySettings set;
  const FunctionTables& t = TablesOf(c);
  tsl::ErrorMode mode;
  mode.value = tsl::ErrorMode::kPropagate;
  std::vector<Error> errs;
  auto add = [&](Error err) {
    if (err) errs.push_back(std::move(err));
  };
  using namespace filter::expr;  // NOLINT(google-build-using-namespace): the nine builders
  filter::expr::BoolExprPtr<tsl::tslresource::TransformContext> resource;
  filter::expr::BoolExprPtr<tsl::tslspan::TransformContext> span;
  filter::expr::BoolExprPtr<tsl::tslspanevent::TransformContext> span_event;
  filter::expr::BoolExprPtr<tsl::tslmetric::TransformContext> metric;
  filter::expr::BoolExprPtr<tsl::tsldatapoint::TransformContext> data_point;
  filter::expr::BoolExprPtr<tsl::tsllog::TransformContext> log;
  filter::expr::BoolExprPtr<tsl::tslprofile::TransformContext> profile;
  add(BuildList(NewBoolExprForResourceWithOptions, c.traces.resource, t.resource, mode, set, &resource));
  add(BuildList(NewBoolExprForSpanWithOptions, c.traces.span, t.span, mode, set, &span));
  add(BuildList(NewBoolExprForSpanEventWithOptions, c.traces.spanevent, t.span_event, mode, set, &span_event));
  add(BuildList(NewBoolExprForResourceWithOptions, c.metrics.resource, t.resource, mode, set, &resource));
  add(BuildList(NewBoolExprForMetricWithOptions, c.metrics.metric, t.metric, mode, set, &metric));
  add(BuildList(NewBoolExprForDataPointWithOptions, c.metrics.datapoint, t.data_point, mode, set, &data_point));
  add(BuildList(NewBoolExprForResourceWithOptions, c.logs.resource, t.resource, mode, set, &resource));
  add(BuildList(NewBoolExprForLogWithOptions, c.logs.log_record, t.log, mode, set, &log));
  add(BuildList(NewBoolExprForResourceWithOptions, c.profiles.resource, t.resource, mode, set, &resource));
  add(BuildList(NewBoolExprForProfileWithOptions, c.profiles.profile, t.profile, mode, set, &profile));
  return Join(errs, "; ");
}

}  // namespace quarnel::filterprocessor
