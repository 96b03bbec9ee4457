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

const processorhelper::Options kMutates{.capabilities = consumer::Capabilities{.mutates_data = true}};

// The processor's step, its statements held to the configured value size.
template <class B, class P, class Method>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const P> p, Method method, const Config& c) {
  tsl::ValueLimit limit{.bytes = c.max_value_size, .setting = "max_value_size"};
  return [p = std::move(p), method, limit](const Context& ctx, B b) {
    return ((*p).*method)(tsl::WithValueLimit(ctx, limit), std::move(b));
  };
}

template <class V>
FactoryOption Replace(std::shared_ptr<const V> FunctionMaps::*field, bool FactoryRecord::*flag, V functions) {
  auto shared = std::make_shared<const V>(std::move(functions));
  return [field, flag, shared](FactoryRecord& r) {
    r.functions.*field = shared;
    r.*flag = true;
  };
}

}  // namespace

FactoryOption WithDataPointFunctions(tsl::FactoryMap<DataPointK> functions) {
  return Replace(&FunctionMaps::data_point, &FactoryRecord::default_data_point_functions_overridden,
                 std::move(functions));
}
FactoryOption WithExemplarFunctions(tsl::FactoryMap<ExemplarK> functions) {
  return Replace(&FunctionMaps::exemplar, &FactoryRecord::default_exemplar_functions_overridden, std::move(functions));
}
FactoryOption WithLogFunctions(tsl::FactoryMap<LogK> functions) {
  return Replace(&FunctionMaps::log, &FactoryRecord::default_log_functions_overridden, std::move(functions));
}
FactoryOption WithMetricFunctions(tsl::FactoryMap<MetricK> functions) {
  return Replace(&FunctionMaps::metric, &FactoryRecord::default_metric_functions_overridden, std::move(functions));
}
FactoryOption WithSpanEventFunctions(tsl::FactoryMap<SpanEventK> functions) {
  return Replace(&FunctionMaps::span_event, &FactoryRecord::default_span_event_functions_overridden,
                 std::move(functions));
}
FactoryOption WithSpanFunctions(tsl::FactoryMap<SpanK> functions) {
  return Replace(&FunctionMaps::span, &FactoryRecord::default_span_functions_overridden, std::move(functions));
}
FactoryOption WithProfileFunctions(tsl::FactoryMap<ProfileK> functions) {
  return Replace(&FunctionMaps::profile, &FactoryRecord::default_profile_functions_overridden, std::move(functions));
}

std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options) {
  auto record = std::make_shared<FactoryRecord>(FactoryRecord{.functions = DefaultFunctionMaps()});
  for (const auto& o : options) o(*record);
  std::shared_ptr<const FactoryRecord> f = record;

  auto create_logs = [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                         consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    const Config& c = ConfigOf(cfg);
    if (f->default_log_functions_overridden) {
      set.telemetry.logger.Debug("non-default TSL log functions have been registered in the \"transform\" processor",
                                 {{"log", true}});
    }
    auto p = logs::NewProcessor(c.log_statements, ModeOf(c), c.flatten_data, *c.functions.log, set.telemetry);
    if (!p.ok()) return InvalidConfig(p.error());
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next),
                                    Fn<tlog::Logs>(*p, &logs::Processor::ProcessLogs, c), kMutates);
  };
  auto create_traces = [f](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                           consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    const Config& c = ConfigOf(cfg);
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
                                  c.functions = f->functions;
                                  return component::NewConfig(std::move(c));
                                }},
                                {.traces = {create_traces, component::StabilityLevel::Beta},
                                 .metrics = {create_metrics, component::StabilityLevel::Beta},
                                 .logs = {create_logs, component::StabilityLevel::Beta},
                                 .profiles = {create_profiles, component::StabilityLevel::Development}});
}

}  // namespace quarnel::transformprocessor
