// Connectors join pipelines: a connector consumes one signal at the end of
// some pipelines and emits the same or another signal into others. Its
// factory creates one connector per (consumed signal, emitted signal) pair;
// the emitted side is a router over the pipelines it feeds (router.h).
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "component/component.h"
#include "component/factory/settings.h"
#include "component/internal/alias.h"
#include "consumer/consumer.h"
#include "pipeline/pipeline.h"

namespace quarnel::connector {

// A connector consuming batch type B: a component and a consumer of B.
template <class B>
class Connector : public component::Component, public consumer::Consumer<B> {};

using Logs = Connector<tlog::Logs>;
using Metrics = Connector<tmetric::Metrics>;
using Traces = Connector<ttrace::Traces>;
using Profiles = Connector<tprofile::Profiles>;

using Settings = component::CreateSettings;

// Creates a connector consuming In whose next consumer takes Out.
template <class In, class Out>
using CreateFunc = std::function<Result<std::shared_ptr<Connector<In>>>(const Context&, const Settings&,
                                                                         component::ConfigPtr,
                                                                         consumer::ConsumerPtr<Out>)>;

template <class In, class Out>
struct Slot {
  CreateFunc<In, Out> fn;
  component::StabilityLevel stability = component::StabilityLevel::Undefined;
};

using Slots = std::tuple<Slot<tlog::Logs, tlog::Logs>,
                         Slot<tlog::Logs, tmetric::Metrics>,
                         Slot<tlog::Logs, tprofile::Profiles>,
                         Slot<tlog::Logs, ttrace::Traces>,
                         Slot<tmetric::Metrics, tlog::Logs>,
                         Slot<tmetric::Metrics, tmetric::Metrics>,
                         Slot<tmetric::Metrics, tprofile::Profiles>,
                         Slot<tmetric::Metrics, ttrace::Traces>,
                         Slot<tprofile::Profiles, tlog::Logs>,
                         Slot<tprofile::Profiles, tmetric::Metrics>,
                         Slot<tprofile::Profiles, tprofile::Profiles>,
                         Slot<tprofile::Profiles, ttrace::Traces>,
                         Slot<ttrace::Traces, tlog::Logs>,
                         Slot<ttrace::Traces, tmetric::Metrics>,
                         Slot<ttrace::Traces, tprofile::Profiles>,
                         Slot<ttrace::Traces, ttrace::Traces>>;

using FactoryOption = std::function<void(Slots&)>;

// The connector factory: every pair of the four signals. A pair without a
// create function is refused with ErrUnsupportedSignal before anything
// else; then the component type (or deprecated alias) of the settings' ID
// is checked.
class Factory final : public component::Factory, public componentalias::TypeAliasHolder {
 public:
  Factory(component::Type type, component::CreateDefaultConfigFunc cfg, Slots slots)
      : type_(std::move(type)), cfg_(std::move(cfg)), slots_(std::move(slots)) {}

  std::shared_ptr<component::Config> CreateDefaultConfig() const override { return cfg_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }

  template <class In, class Out>
  Result<std::shared_ptr<Connector<In>>> Create(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                consumer::ConsumerPtr<Out> next) const {
    const auto& slot = std::get<Slot<In, Out>>(slots_);
    if (!slot.fn) return pipeline::ErrUnsupportedSignal();
    if (Error err = componentalias::ValidateComponentType(*this, set.id)) return err;
    return slot.fn(ctx, set, std::move(cfg), std::move(next));
  }
  template <class In, class Out>
  component::StabilityLevel Stability() const {
    return std::get<Slot<In, Out>>(slots_).stability;
  }

  Result<std::shared_ptr<Connector<tlog::Logs>>> CreateLogsToLogs(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tlog::Logs> next) const {
    return Create<tlog::Logs, tlog::Logs>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tlog::Logs>>> CreateLogsToMetrics(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tmetric::Metrics> next) const {
    return Create<tlog::Logs, tmetric::Metrics>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tlog::Logs>>> CreateLogsToProfiles(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tprofile::Profiles> next) const {
    return Create<tlog::Logs, tprofile::Profiles>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tlog::Logs>>> CreateLogsToTraces(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<ttrace::Traces> next) const {
    return Create<tlog::Logs, ttrace::Traces>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tmetric::Metrics>>> CreateMetricsToLogs(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tlog::Logs> next) const {
    return Create<tmetric::Metrics, tlog::Logs>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tmetric::Metrics>>> CreateMetricsToMetrics(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tmetric::Metrics> next) const {
    return Create<tmetric::Metrics, tmetric::Metrics>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tmetric::Metrics>>> CreateMetricsToProfiles(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tprofile::Profiles> next) const {
    return Create<tmetric::Metrics, tprofile::Profiles>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tmetric::Metrics>>> CreateMetricsToTraces(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<ttrace::Traces> next) const {
    return Create<tmetric::Metrics, ttrace::Traces>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tprofile::Profiles>>> CreateProfilesToLogs(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tlog::Logs> next) const {
    return Create<tprofile::Profiles, tlog::Logs>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tprofile::Profiles>>> CreateProfilesToMetrics(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tmetric::Metrics> next) const {
    return Create<tprofile::Profiles, tmetric::Metrics>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tprofile::Profiles>>> CreateProfilesToProfiles(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tprofile::Profiles> next) const {
    return Create<tprofile::Profiles, tprofile::Profiles>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<tprofile::Profiles>>> CreateProfilesToTraces(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<ttrace::Traces> next) const {
    return Create<tprofile::Profiles, ttrace::Traces>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<ttrace::Traces>>> CreateTracesToLogs(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tlog::Logs> next) const {
    return Create<ttrace::Traces, tlog::Logs>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<ttrace::Traces>>> CreateTracesToMetrics(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tmetric::Metrics> next) const {
    return Create<ttrace::Traces, tmetric::Metrics>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<ttrace::Traces>>> CreateTracesToProfiles(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<tprofile::Profiles> next) const {
    return Create<ttrace::Traces, tprofile::Profiles>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<std::shared_ptr<Connector<ttrace::Traces>>> CreateTracesToTraces(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                        consumer::ConsumerPtr<ttrace::Traces> next) const {
    return Create<ttrace::Traces, ttrace::Traces>(ctx, set, std::move(cfg), std::move(next));
  }

  component::StabilityLevel LogsToLogsStability() const { return Stability<tlog::Logs, tlog::Logs>(); }
  component::StabilityLevel LogsToMetricsStability() const { return Stability<tlog::Logs, tmetric::Metrics>(); }
  component::StabilityLevel LogsToProfilesStability() const { return Stability<tlog::Logs, tprofile::Profiles>(); }
  component::StabilityLevel LogsToTracesStability() const { return Stability<tlog::Logs, ttrace::Traces>(); }
  component::StabilityLevel MetricsToLogsStability() const { return Stability<tmetric::Metrics, tlog::Logs>(); }
  component::StabilityLevel MetricsToMetricsStability() const { return Stability<tmetric::Metrics, tmetric::Metrics>(); }
  component::StabilityLevel MetricsToProfilesStability() const { return Stability<tmetric::Metrics, tprofile::Profiles>(); }
  component::StabilityLevel MetricsToTracesStability() const { return Stability<tmetric::Metrics, ttrace::Traces>(); }
  component::StabilityLevel ProfilesToLogsStability() const { return Stability<tprofile::Profiles, tlog::Logs>(); }
  component::StabilityLevel ProfilesToMetricsStability() const { return Stability<tprofile::Profiles, tmetric::Metrics>(); }
  component::StabilityLevel ProfilesToProfilesStability() const { return Stability<tprofile::Profiles, tprofile::Profiles>(); }
  component::StabilityLevel ProfilesToTracesStability() const { return Stability<tprofile::Profiles, ttrace::Traces>(); }
  component::StabilityLevel TracesToLogsStability() const { return Stability<ttrace::Traces, tlog::Logs>(); }
  component::StabilityLevel TracesToMetricsStability() const { return Stability<ttrace::Traces, tmetric::Metrics>(); }
  component::StabilityLevel TracesToProfilesStability() const { return Stability<ttrace::Traces, tprofile::Profiles>(); }
  component::StabilityLevel TracesToTracesStability() const { return Stability<ttrace::Traces, ttrace::Traces>(); }

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc cfg_;
  componentalias::TypeAlias alias_;
  Slots slots_;
};

// Sets the create function and stability of one pair; a later option for
// the same pair replaces an earlier one.
template <class In, class Out>
FactoryOption WithPair(CreateFunc<In, Out> fn, component::StabilityLevel level) {
  return [fn = std::move(fn), level](Slots& s) { std::get<Slot<In, Out>>(s) = {fn, level}; };
}

inline FactoryOption WithLogsToLogs(CreateFunc<tlog::Logs, tlog::Logs> fn, component::StabilityLevel level) {
  return WithPair<tlog::Logs, tlog::Logs>(std::move(fn), level);
}
inline FactoryOption WithLogsToMetrics(CreateFunc<tlog::Logs, tmetric::Metrics> fn, component::StabilityLevel level) {
  return WithPair<tlog::Logs, tmetric::Metrics>(std::move(fn), level);
}
inline FactoryOption WithLogsToProfiles(CreateFunc<tlog::Logs, tprofile::Profiles> fn, component::StabilityLevel level) {
  return WithPair<tlog::Logs, tprofile::Profiles>(std::move(fn), level);
}
inline FactoryOption WithLogsToTraces(CreateFunc<tlog::Logs, ttrace::Traces> fn, component::StabilityLevel level) {
  return WithPair<tlog::Logs, ttrace::Traces>(std::move(fn), level);
}
inline FactoryOption WithMetricsToLogs(CreateFunc<tmetric::Metrics, tlog::Logs> fn, component::StabilityLevel level) {
  return WithPair<tmetric::Metrics, tlog::Logs>(std::move(fn), level);
}
inline FactoryOption WithMetricsToMetrics(CreateFunc<tmetric::Metrics, tmetric::Metrics> fn, component::StabilityLevel level) {
  return WithPair<tmetric::Metrics, tmetric::Metrics>(std::move(fn), level);
}
inline FactoryOption WithMetricsToProfiles(CreateFunc<tmetric::Metrics, tprofile::Profiles> fn, component::StabilityLevel level) {
  return WithPair<tmetric::Metrics, tprofile::Profiles>(std::move(fn), level);
}
inline FactoryOption WithMetricsToTraces(CreateFunc<tmetric::Metrics, ttrace::Traces> fn, component::StabilityLevel level) {
  return WithPair<tmetric::Metrics, ttrace::Traces>(std::move(fn), level);
}
inline FactoryOption WithProfilesToLogs(CreateFunc<tprofile::Profiles, tlog::Logs> fn, component::StabilityLevel level) {
  return WithPair<tprofile::Profiles, tlog::Logs>(std::move(fn), level);
}
inline FactoryOption WithProfilesToMetrics(CreateFunc<tprofile::Profiles, tmetric::Metrics> fn, component::StabilityLevel level) {
  return WithPair<tprofile::Profiles, tmetric::Metrics>(std::move(fn), level);
}
inline FactoryOption WithProfilesToProfiles(CreateFunc<tprofile::Profiles, tprofile::Profiles> fn, component::StabilityLevel level) {
  return WithPair<tprofile::Profiles, tprofile::Profiles>(std::move(fn), level);
}
inline FactoryOption WithProfilesToTraces(CreateFunc<tprofile::Profiles, ttrace::Traces> fn, component::StabilityLevel level) {
  return WithPair<tprofile::Profiles, ttrace::Traces>(std::move(fn), level);
}
inline FactoryOption WithTracesToLogs(CreateFunc<ttrace::Traces, tlog::Logs> fn, component::StabilityLevel level) {
  return WithPair<ttrace::Traces, tlog::Logs>(std::move(fn), level);
}
inline FactoryOption WithTracesToMetrics(CreateFunc<ttrace::Traces, tmetric::Metrics> fn, component::StabilityLevel level) {
  return WithPair<ttrace::Traces, tmetric::Metrics>(std::move(fn), level);
}
inline FactoryOption WithTracesToProfiles(CreateFunc<ttrace::Traces, tprofile::Profiles> fn, component::StabilityLevel level) {
  return WithPair<ttrace::Traces, tprofile::Profiles>(std::move(fn), level);
}
inline FactoryOption WithTracesToTraces(CreateFunc<ttrace::Traces, ttrace::Traces> fn, component::StabilityLevel level) {
  return WithPair<ttrace::Traces, ttrace::Traces>(std::move(fn), level);
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const std::vector<FactoryOption>& opts = {},
                                    component::Type deprecated_alias = {});

}  // namespace quarnel::connector
