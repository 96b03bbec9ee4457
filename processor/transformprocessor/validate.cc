#include "component/component.h"
#include "internal/base/hint.h"
#include "processor/transformprocessor/config.h"
#include "processor/transformprocessor/internal/common/processor.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::transformprocessor {

namespace {

// The groups parsed with `pc`, their failures appended to `errs`; a
// collection that could not be built is returned as the only error.
// The error of a group that failed, with a hint for each statement and
// condition that fails on its own: its place in the configuration
// ("log_statements[0]::statements[2]"), its error and its text with a caret
// under the place of the error.
template <class R>
Error PinPoint(const tsl::ParserCollection<R>& pc, const common::ContextStatements& g, const std::string& place,
               Error err) {
  std::vector<HintLine> lines;
  auto check = [&](const std::string& text, const std::string& at, common::ContextStatements one) {
    Result<R> r = common::ParseContextStatements(pc, one);
    if (r.ok()) return;
    std::string line = r.error().Message();
    if (const auto* p = As<tsl::tslerror::PositionedError>(r.error()); p != nullptr && p->GetPosition()) {
      const int64_t offset = p->GetPosition()->Offset();
      if (offset >= 0 && static_cast<size_t>(offset) <= text.size()) {
        line += TextWithCaret(text, static_cast<size_t>(offset));
      }
    }
    lines.push_back({place + "::" + at, std::move(line)});
  };
  for (size_t i = 0; i < g.conditions.size(); ++i) {
    common::ContextStatements one = g;
    one.conditions = {g.conditions[i]};
    one.statements = {};
    check(g.conditions[i], "conditions[" + std::to_string(i) + "]", std::move(one));
  }
  for (size_t i = 0; i < g.statements.size(); ++i) {
    common::ContextStatements one = g;
    one.conditions = {};
    one.statements = {g.statements[i]};
    check(g.statements[i], "statements[" + std::to_string(i) + "]", std::move(one));
  }
  return WithHints(std::move(err), std::move(lines));
}

template <class R>
Error CheckGroups(Result<tsl::ParserCollection<R>> pc, const std::vector<common::ContextStatements>& groups,
                  std::string_view key, std::vector<Error>& errs) {
  if (!pc.ok()) return pc.error();
  for (size_t i = 0; i < groups.size(); ++i) {
    Result<R> parsed = common::ParseContextStatements(*pc, groups[i]);
    if (!parsed.ok()) {
      errs.push_back(PinPoint(*pc, groups[i], std::string(key) + "[" + std::to_string(i) + "]", parsed.error()));
    }
  }
  return {};
}

}  // namespace

Error Config::Validate() const {
  const component::TelemetrySettings quiet{};  // its logger discards everything
  // A record made without the factory has no maps: the defaults stand in.
  FunctionMaps defaults;
  if (!functions.data_point || !functions.exemplar || !functions.log || !functions.metric || !functions.span_event ||
      !functions.span || !functions.profile) {
    defaults = DefaultFunctionMaps();
  }
  const FunctionMaps& maps = defaults.log ? defaults : functions;
  std::vector<Error> errs;
  if (!trace_statements.empty()) {
    auto pc = common::NewTraceParserCollection(
        quiet, {.span_functions = *maps.span, .span_event_functions = *maps.span_event});
    if (Error err = CheckGroups(std::move(pc), trace_statements, "trace_statements", errs)) return err;
  }
  if (!metric_statements.empty()) {
    auto pc = common::NewMetricParserCollection(quiet, {.metric_functions = *maps.metric,
                                                        .data_point_functions = *maps.data_point,
                                                        .exemplar_functions = *maps.exemplar});
    if (Error err = CheckGroups(std::move(pc), metric_statements, "metric_statements", errs)) return err;
  }
  if (!log_statements.empty()) {
    auto pc = common::NewLogParserCollection(quiet, {.log_functions = *maps.log});
    if (Error err = CheckGroups(std::move(pc), log_statements, "log_statements", errs)) return err;
  }
  if (!profile_statements.empty()) {
    auto pc = common::NewProfileParserCollection(quiet, {.profile_functions = *maps.profile});
    if (Error err = CheckGroups(std::move(pc), profile_statements, "profile_statements", errs)) return err;
  }
  if (max_value_size <= 0) errs.push_back(Error::New("'max_value_size' must be positive"));
  if (flatten_data && !metadata::FlattenLogsGate().IsEnabled()) {
    errs.push_back(Error::New("'flatten_data' requires the 'transform.flatten.logs' feature gate to be enabled"));
  }
  if (errs.empty()) return {};
  return Join(errs, "; ");
}

}  // namespace quarnel::transformprocessor
