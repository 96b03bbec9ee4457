// Processor factories. Create functions take the context, settings, configuration and the next consumer.
//
//   auto f = processor::NewFactory(component::MustNewType("otlp"), {[] { return std::make_shared<MyConfig>(); }},
//                            {processor::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::processor {

// A processor of batch type B: a component and a consumer of B.
template <class B>
class Processor : public component::Component, public consumer::Consumer<B> {};

struct ProcessorKind {
  template <class B>
  using Comp = Processor<B>;
  static constexpr bool kHasNext = true;
};

using Settings = component::CreateSettings;
using Logs = ProcessorKind::Comp<tlog::Logs>;
using Metrics = ProcessorKind::Comp<tmetric::Metrics>;
using Traces = ProcessorKind::Comp<ttrace::Traces>;

using Factory = component::factory::Factory<ProcessorKind>;
using FactoryOption = component::factory::FactoryOption<ProcessorKind>;
using CreateLogsFunc = component::factory::CreateFunc<ProcessorKind, tlog::Logs>;
using CreateMetricsFunc = component::factory::CreateFunc<ProcessorKind, tmetric::Metrics>;
using CreateTracesFunc = component::factory::CreateFunc<ProcessorKind, ttrace::Traces>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewFactory<ProcessorKind>(std::move(type), std::move(cfg), opts);
}
// Sets the signal's create function and stability; a later option for the
// same signal replaces an earlier one.
inline FactoryOption WithLogs(CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::WithLogs<ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::WithMetrics<ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::WithTraces<ProcessorKind>(std::move(fn), level);
}

}  // namespace quarnel::processor

// The same kind with the profiles signal.
namespace quarnel::xprocessor {

using Profiles = processor::ProcessorKind::Comp<tprofile::Profiles>;
using Factory = component::factory::XFactory<processor::ProcessorKind>;
using FactoryOption = component::factory::XFactoryOption<processor::ProcessorKind>;
using CreateProfilesFunc = component::factory::CreateFunc<processor::ProcessorKind, tprofile::Profiles>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewXFactory<processor::ProcessorKind>(std::move(type), std::move(cfg), opts);
}
inline FactoryOption WithLogs(processor::CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithLogs<processor::ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(processor::CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithMetrics<processor::ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(processor::CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithTraces<processor::ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithProfiles(CreateProfilesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithProfiles<processor::ProcessorKind>(std::move(fn), level);
}
inline FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  return component::factory::XWithDeprecatedTypeAlias<processor::ProcessorKind>(std::move(alias));
}

}  // namespace quarnel::xprocessor
