/*
 * Builds the transform processor factory and the four functions that create its logs, traces,
 * metrics and profiles processors. Set-up fills one record with the function maps and with flags
 * telling which maps the options replaced, then freezes it behind a pointer to const that the
 * lambdas share. The maps reach a processor by way of the configuration: the default-configuration
 * lambda copies their pointers in, and the creators read them from there, using the record only
 * for its flags. A creator parses the signal's statements into a processor, then wraps one of its
 * methods as the step that runs on the data.
 */
#include "processor/transformprocessor/factory.h"

#include <string>
#include <utility>

#include "internal/base/misuse.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"
#include "processor/transformprocessor/internal/logs/processor.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"
#include "processor/transformprocessor/internal/metrics/processor.h"
#include "processor/transformprocessor/internal/profiles/processor.h"
#include "processor/transformprocessor/internal/traces/processor.h"

namespace quarnel::transformprocessor {

namespace {

// The reference points into the record that cfg holds, so it is valid only while that record
// lives. A configuration of another kind is reported by an exception, unlike bad statements, which
// the creators return as an error Result.
const Config& ConfigOf(const component::ConfigPtr& cfg) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) throw MisuseError("configuration is not a transform processor configuration record");
  return *c;
}

tsl::ErrorMode ModeOf(const Config& c) {
  tsl::ErrorMode mode;
  mode.value = c.error_mode.value;
  return mode;
}

Error InvalidConfig(const Error& err) { return Errorf("invalid config for \"transform\" processor {}", err); }

// Written only while NewFactory sets it up. The lambdas hold it by shared pointer, so it outlives
// that call.
struct FactoryRecord {
  FunctionMaps functions;
  // The flags only decide whether a debug line is logged and what it says; they do not choose the
  // maps used for parsing.
  bool default_data_point_functions_overridden = false;
  bool default_exemplar_functions_overridden = false;
  bool default_log_functions_overridden = false;
  bool default_metric_functions_overridden = false;
  bool default_span_event_functions_overridden = false;
  bool default_span_functions_overridden = false;
  bool default_profile_functions_overridden = false;
};

// A map of the options replaces the default one (and marks it replaced:
// creation then logs a debug line naming the signal's replaced maps).
template <class V>
void Replace(std::shared_ptr<const V>& field, bool& flag, const std::optional<V>& given) {
  // An absent option keeps the default map and a false flag. A map that is present but empty still
  // counts as given and replaces the default.
  if (!given) return;
  // The given map is copied and takes the place of the whole default map. Nothing is merged, so
  // default functions remain available only if the given map contains them.
  field = std::make_shared<const V>(*given);
  flag = true;
}

const processorhelper::Options kMutates{.capabilities = consumer::Capabilities{.mutates_data = true}};

// The processor's step, its statements held to the configured value size.
template <class B, class P, class Method>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const P> p, Method method, const Config& c) {
  // The limit is copied out of the configuration here, so the returned function keeps no reference
  // to c.
  tsl::ValueLimit limit{.bytes = c.max_value_size, .setting = "max_value_size"};
  // The closure shares ownership of the processor and keeps it alive. It sees the processor as
  // const, so the method passed in must be a const member function. B appears only in the return
  // type and cannot be deduced, which is why callers spell it out.
  return [p = std::move(p), method, limit](const Context& ctx, B b) {
    return ((*p).*method)(tsl::WithValueLimit(ctx, limit), std::move(b));
  };
}

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts) {
  // Starts from the default maps; the Replace calls below then swap in those the options give.
  auto record = std::make_shared<FactoryRecord>(FactoryRecord{.functions = DefaultFunctionMaps()});
  FactoryRecord& r = *record;
  Replace(r.functions.data_point, r.default_data_point_functions_overridden, opts.data_point_functions);
  Replace(r.functions.exemplar, r.default_exemplar_functions_overridden, opts.exemplar_functions);
  Replace(r.functions.log, r.default_log_functions_overridden, opts.log_functions);
  Replace(r.functions.metric, r.default_metric_functions_overridden, opts.metric_functions);
  Replace(r.functions.span_event, r.default_span_event_functions_overridden, opts.span_event_functions);
  Replace(r.functions.span, r.default_span_functions_overridden, opts.span_functions);
  Replace(r.functions.profile, r.default_profile_functions_overridden, opts.profile_functions);
  // From here on the record is shared as const. Any further change to it belongs above this line,
  // before the lambdas capture f.
  std::shared_ptr<const FactoryRecord> f = record;

  auto create_logs = [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                         consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    const Config& c = ConfigOf(cfg);
    // Logged before the statements are parsed, so the line appears even when creation then fails.
    if (f->default_log_functions_overridden) {
      set.telemetry.logger.Debug("non-default TSL log functions have been registered in the \"transform\" processor",
                                 {{"log", true}});
    }
    // The map is taken from the configuration and dereferenced, so cfg must carry a non-null one,
    // as configurations made by the default lambda below get theirs from the record. The same
    // holds for the other three creators.
    auto p = logs::NewProcessor(c.log_statements, ModeOf(c), c.flatten_data, *c.functions.log, set.telemetry);
    if (!p.ok()) return InvalidConfig(p.error());
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next),
                                    Fn<tlog::Logs>(*p, &logs::Processor::ProcessLogs, c), kMutates);
  };
  auto create_traces = [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                           consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    const Config& c = ConfigOf(cfg);
    // One replaced map is enough to log, and both flags are then reported: with only the span map
    // replaced, the fields read span true and spanevent false.
    if (f->default_span_functions_overridden || f->default_span_event_functions_overridden) {
      set.telemetry.logger.Debug(
          "non-default TSL trace functions have been registered in the \"transform\" processor",
          {{"span", f->default_span_functions_overridden}, {"spanevent", f->default_span_event_functions_overridden}});
    }
    auto p = traces::NewProcessor(c.trace_statements, ModeOf(c), *c.functions.span, *c.functions.span_event,
                                  set.telemetry);
    if (!p.ok()) return InvalidConfig(p.error());
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next),
                                      Fn<ttrace::Traces>(*p, &traces::Processor::ProcessTraces, c), kMutates);
  };
  auto create_metrics =
      [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
          consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    const Config& c = ConfigOf(cfg);
    // Three contexts belong to this signal, so replacing just the exemplar map logs exemplar true
    // with datapoint and metric false.
    if (f->default_data_point_functions_overridden || f->default_exemplar_functions_overridden ||
        f->default_metric_functions_overridden) {
      set.telemetry.logger.Debug("non-default TSL metric functions have been registered in the \"transform\" processor",
                                 {{"datapoint", f->default_data_point_functions_overridden},
                                  {"exemplar", f->default_exemplar_functions_overridden},
                                  {"metric", f->default_metric_functions_overridden}});
    }
    auto p = metrics::NewProcessor(c.metric_statements, ModeOf(c), *c.functions.metric, *c.functions.data_point,
                                   *c.functions.exemplar, set.telemetry);
    if (!p.ok()) return InvalidConfig(p.error());
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next),
                                       Fn<tmetric::Metrics>(*p, &metrics::Processor::ProcessMetrics, c), kMutates);
  };
  auto create_profiles =
      [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
          consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    const Config& c = ConfigOf(cfg);
    if (f->default_profile_functions_overridden) {
      set.telemetry.logger.Debug(
          "non-default TSL profile functions have been registered in the \"transform\" processor", {{"profile", true}});
    }
    auto p = profiles::NewProcessor(c.profile_statements, ModeOf(c), *c.functions.profile, set.telemetry);
    if (!p.ok()) return InvalidConfig(p.error());
    return xprocessorhelper::NewProfiles(
        ctx, set, cfg, std::move(next), Fn<tprofile::Profiles>(*p, &profiles::Processor::ProcessProfiles, c), kMutates);
  };
  return xprocessor::NewFactory(metadata::Type(), {[f] {
                                  Config c;
                                  // Copies the shared pointers, not the maps. This is also the
                                  // step that carries replaced maps to the creators, since they
                                  // parse with the configuration's maps.
                                  c.functions = f->functions;
                                  return component::NewConfig(std::move(c));
                                }},
                                {.traces = {create_traces, component::StabilityLevel::Beta},
                                 .metrics = {create_metrics, component::StabilityLevel::Beta},
                                 .logs = {create_logs, component::StabilityLevel::Beta},
                                 .profiles = {create_profiles, component::StabilityLevel::Development}});
}

}  // namespace quarnel::transformprocessor
