#include "component/component.h"
#include "processor/transformprocessor/config.h"
#include "processor/transformprocessor/internal/common/processor.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"

namespace quarnel::transformprocessor {

namespace {

// The groups parsed with `pc`, their failures appended to `errs`; a
// collection that could not be built is returned as the only error.
template <class R>
Error CheckGroups(Result<tsl::ParserCollection<R>> pc, const std::vector<common::ContextStatements>& groups,
                  std::vector<Error>& errs) {
  if (!pc.ok()) return pc.error();
  for (const common::ContextStatements& g : groups) {
    Result<R> parsed = common::ParseContextStatements(*pc, g);
    if (!parsed.ok()) errs.push_back(parsed.error());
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
        quiet, {common::WithSpanParser(*maps.span), common::WithSpanEventParser(*maps.span_event)});
    if (Error err = CheckGroups(std::move(pc), trace_statements, errs)) return err;
  }
  if (!metric_statements.empty()) {
    auto pc = common::NewMetricParserCollection(
        quiet, {common::WithMetricParser(*maps.metric), common::WithDataPointParser(*maps.data_point),
                common::WithExemplarParser(*maps.exemplar)});
    if (Error err = CheckGroups(std::move(pc), metric_statements, errs)) return err;
  }
  if (!log_statements.empty()) {
    auto pc = common::NewLogParserCollection(quiet, {common::WithLogParser(*maps.log)});
    if (Error err = CheckGroups(std::move(pc), log_statements, errs)) return err;
  }
  if (!profile_statements.empty()) {
    auto pc = common::NewProfileParserCollection(quiet, {common::WithProfileParser(*maps.profile)});
    if (Error err = CheckGroups(std::move(pc), profile_statements, errs)) return err;
  }
  if (max_value_size <= 0) errs.push_back(Error::New("'max_value_size' must be positive"));
  if (flatten_data && !metadata::FlattenLogsGate().IsEnabled()) {
    errs.push_back(Error::New("'flatten_data' requires the 'transform.flatten.logs' feature gate to be enabled"));
  }
  if (errs.empty()) return {};
  return Join(errs, "; ");
}

}  // namespace quarnel::transformprocessor
