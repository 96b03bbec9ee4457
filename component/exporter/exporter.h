// Exporter factories. Create functions take the context, settings and configuration (no next consumer).
//
//   auto f = exporter::NewFactory(component::MustNewType("otlp"), {[] { return std::make_shared<MyConfig>(); }},
//                            {exporter::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::exporter {

// An exporter of batch type B: a component and a consumer of B.
template <class B>
class Exporter : public component::Component, public consumer::Consumer<B> {};

struct ExporterKind {
  template <class B>
  using Comp = Exporter<B>;
  static constexpr bool kHasNext = false;
};

using Settings = component::CreateSettings;
using Logs = ExporterKind::Comp<tlog::Logs>;
using Metrics = ExporterKind::Comp<tmetric::Metrics>;
using Traces = ExporterKind::Comp<ttrace::Traces>;

using Factory = component::factory::Factory<ExporterKind>;
using FactoryOption = component::factory::FactoryOption<ExporterKind>;
using CreateLogsFunc = component::factory::CreateFunc<ExporterKind, tlog::Logs>;
using CreateMetricsFunc = component::factory::CreateFunc<ExporterKind, tmetric::Metrics>;
using CreateTracesFunc = component::factory::CreateFunc<ExporterKind, ttrace::Traces>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewFactory<ExporterKind>(std::move(type), std::move(cfg), opts);
}
// Sets the signal's create function and stability; a later option for the
// same signal replaces an earlier one.
inline FactoryOption WithLogs(CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::WithLogs<ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::WithMetrics<ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::WithTraces<ExporterKind>(std::move(fn), level);
}

}  // namespace quarnel::exporter

// The same kind with the profiles signal.
namespace quarnel::xexporter {

using Profiles = exporter::ExporterKind::Comp<tprofile::Profiles>;
using Factory = component::factory::XFactory<exporter::ExporterKind>;
using FactoryOption = component::factory::XFactoryOption<exporter::ExporterKind>;
using CreateProfilesFunc = component::factory::CreateFunc<exporter::ExporterKind, tprofile::Profiles>;

inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                           const std::vector<FactoryOption>& opts = {}) {
  return component::factory::NewXFactory<exporter::ExporterKind>(std::move(type), std::move(cfg), opts);
}
inline FactoryOption WithLogs(exporter::CreateLogsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithLogs<exporter::ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithMetrics(exporter::CreateMetricsFunc fn, component::StabilityLevel level) {
  return component::factory::XWithMetrics<exporter::ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithTraces(exporter::CreateTracesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithTraces<exporter::ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithProfiles(CreateProfilesFunc fn, component::StabilityLevel level) {
  return component::factory::XWithProfiles<exporter::ExporterKind>(std::move(fn), level);
}
inline FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  return component::factory::XWithDeprecatedTypeAlias<exporter::ExporterKind>(std::move(alias));
}

}  // namespace quarnel::xexporter
