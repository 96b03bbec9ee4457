// Connectors join pipelines: a connector consumes one signal at the end of
// some pipelines and emits the same or another signal into others. Its
// factory creates one connector per (consumed signal, emitted signal) pair;
// the emitted side is a router over the pipelines it feeds (router.h).
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "component/component.h"
#include "component/factory/pipeline_factory.h"
#include "component/factory/settings.h"
#include "component/internal/alias.h"
#include "consumer/consumer.h"
#include "pipeline/pipeline.h"

// Every ordered pair of the four signals, as X(Name, In, Out): the pair
// operations of the connector factory and of the service's connector
// builder are generated from this one list.
#define QUARNEL_CONNECTOR_PAIRS(X)                            \
  X(LogsToLogs, tlog::Logs, tlog::Logs)                       \
  X(LogsToMetrics, tlog::Logs, tmetric::Metrics)              \
  X(LogsToProfiles, tlog::Logs, tprofile::Profiles)           \
  X(LogsToTraces, tlog::Logs, ttrace::Traces)                 \
  X(MetricsToLogs, tmetric::Metrics, tlog::Logs)              \
  X(MetricsToMetrics, tmetric::Metrics, tmetric::Metrics)     \
  X(MetricsToProfiles, tmetric::Metrics, tprofile::Profiles)  \
  X(MetricsToTraces, tmetric::Metrics, ttrace::Traces)        \
  X(ProfilesToLogs, tprofile::Profiles, tlog::Logs)           \
  X(ProfilesToMetrics, tprofile::Profiles, tmetric::Metrics)  \
  X(ProfilesToProfiles, tprofile::Profiles, tprofile::Profiles) \
  X(ProfilesToTraces, tprofile::Profiles, ttrace::Traces)     \
  X(TracesToLogs, ttrace::Traces, tlog::Logs)                 \
  X(TracesToMetrics, ttrace::Traces, tmetric::Metrics)        \
  X(TracesToProfiles, ttrace::Traces, tprofile::Profiles)     \
  X(TracesToTraces, ttrace::Traces, ttrace::Traces)

namespace quarnel::connector {

// A connector consuming batch type B: a component and a consumer of B.
template <class B>
using Connector = component::factory::ConsumingComponent<B>;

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

// One slot per ordered pair of the four signals.
template <class... S>
struct AllPairs {
  template <class In>
  using Row = std::tuple<Slot<In, S>...>;
  using type = decltype(std::tuple_cat(std::declval<Row<S>>()...));
};
using Slots = AllPairs<tlog::Logs, tmetric::Metrics, tprofile::Profiles, ttrace::Traces>::type;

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

  // The named pair operations (CreateLogsToMetrics, LogsToMetricsStability ...).
#define QUARNEL_CONNECTOR_FACTORY_PAIR(Name, In, Out)                                                         \
  Result<std::shared_ptr<Connector<In>>> Create##Name(const Context& ctx, const Settings& set,               \
                                                      component::ConfigPtr cfg, consumer::ConsumerPtr<Out> next) \
      const {                                                                                               \
    return Create<In, Out>(ctx, set, std::move(cfg), std::move(next));                                      \
  }                                                                                                         \
  component::StabilityLevel Name##Stability() const { return Stability<In, Out>(); }
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CONNECTOR_FACTORY_PAIR)
#undef QUARNEL_CONNECTOR_FACTORY_PAIR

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

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const std::vector<FactoryOption>& opts = {},
                                    component::Type deprecated_alias = {});

}  // namespace quarnel::connector
