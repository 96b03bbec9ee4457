// Receiver factories. Create functions take the context, settings, configuration and the next consumer.
//
//   auto f = receiver::NewFactory(component::MustNewType("otlp"), {[] { return std::make_shared<MyConfig>(); }},
//                            {receiver::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::receiver {

struct ReceiverKind {
  template <class B>
  using Comp = component::Component;
  static constexpr bool kHasNext = true;
};

using Settings = component::CreateSettings;
using Logs = ReceiverKind::Comp<tlog::Logs>;
using Metrics = ReceiverKind::Comp<tmetric::Metrics>;
using Traces = ReceiverKind::Comp<ttrace::Traces>;

using Factory = component::factory::Factory<ReceiverKind>;
using FactoryOption = component::factory::FactoryOption<ReceiverKind>;
using CreateLogsFunc = component::factory::CreateFunc<ReceiverKind, tlog::Logs>;
using CreateMetricsFunc = component::factory::CreateFunc<ReceiverKind, tmetric::Metrics>;
using CreateTracesFunc = component::factory::CreateFunc<ReceiverKind, ttrace::Traces>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewFactory<ReceiverKind>(std::move(type), std::move(cfg), opts);
}
// Sets the signal's create function and stability; a later option for the
// same signal replaces an earlier one.
inline FactoryOption WithLogs(CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::WithLogs<ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::WithMetrics<ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::WithTraces<ReceiverKind>(std::move(fn), level);
}

}  // namespace quarnel::receiver

// The same kind with the profiles signal.
namespace quarnel::xreceiver {

using Profiles = receiver::ReceiverKind::Comp<tprofile::Profiles>;
using Factory = component::factory::XFactory<receiver::ReceiverKind>;
using FactoryOption = component::factory::XFactoryOption<receiver::ReceiverKind>;
using CreateProfilesFunc = component::factory::CreateFunc<receiver::ReceiverKind, tprofile::Profiles>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewXFactory<receiver::ReceiverKind>(std::move(type), std::move(cfg), opts);
}
inline FactoryOption WithLogs(receiver::CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithLogs<receiver::ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(receiver::CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithMetrics<receiver::ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(receiver::CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithTraces<receiver::ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithProfiles(CreateProfilesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithProfiles<receiver::ReceiverKind>(std::move(fn), level);
}
inline FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  return component::factory::XWithDeprecatedTypeAlias<receiver::ReceiverKind>(std::move(alias));
}

}  // namespace quarnel::xreceiver
