// Connectors join pipelines: a connector consumes one signal at the end of
// some pipelines and emits the same or another signal into others. Its
// factory creates one connector per (consumed signal, emitted signal) pair;
// the emitted side is a router over the pipelines it feeds (router.h).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "component/component.h"
#include "component/factory/pipeline_factory.h"
#include "component/internal/alias.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "pipeline/pipeline.h"

// Every ordered pair of the four signals, as X(Name, field, In, Out): the
// pair operations of the connector factory, the fields of its options
// record and the service's connector builder are generated from this one
// list.
#define QUARNEL_CONNECTOR_PAIRS(X)                                                    \
  X(LogsToLogs, logs_to_logs, tlog::Logs, tlog::Logs)                                 \
  X(LogsToMetrics, logs_to_metrics, tlog::Logs, tmetric::Metrics)                     \
  X(LogsToProfiles, logs_to_profiles, tlog::Logs, tprofile::Profiles)                 \
  X(LogsToTraces, logs_to_traces, tlog::Logs, ttrace::Traces)                         \
  X(MetricsToLogs, metrics_to_logs, tmetric::Metrics, tlog::Logs)                     \
  X(MetricsToMetrics, metrics_to_metrics, tmetric::Metrics, tmetric::Metrics)         \
  X(MetricsToProfiles, metrics_to_profiles, tmetric::Metrics, tprofile::Profiles)     \
  X(MetricsToTraces, metrics_to_traces, tmetric::Metrics, ttrace::Traces)             \
  X(ProfilesToLogs, profiles_to_logs, tprofile::Profiles, tlog::Logs)                 \
  X(ProfilesToMetrics, profiles_to_metrics, tprofile::Profiles, tmetric::Metrics)     \
  X(ProfilesToProfiles, profiles_to_profiles, tprofile::Profiles, tprofile::Profiles) \
  X(ProfilesToTraces, profiles_to_traces, tprofile::Profiles, ttrace::Traces)         \
  X(TracesToLogs, traces_to_logs, ttrace::Traces, tlog::Logs)                         \
  X(TracesToMetrics, traces_to_metrics, ttrace::Traces, tmetric::Metrics)             \
  X(TracesToProfiles, traces_to_profiles, ttrace::Traces, tprofile::Profiles)         \
  X(TracesToTraces, traces_to_traces, ttrace::Traces, ttrace::Traces)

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
using CreateFunc = std::function<Result<std::shared_ptr<Connector<In>>>(
    const Context&, const Settings&, component::ConfigPtr, consumer::ConsumerPtr<Out>)>;

template <class In, class Out>
struct Slot {
  CreateFunc<In, Out> fn;
  component::StabilityLevel stability = component::StabilityLevel::Undefined;
};

// What a connector factory is made from besides its type and default
// configuration: one slot per ordered pair, named after it, and a deprecated
// type alias. Pairs without a create function are refused.
//
//   connector::NewFactory(type, cfg, {.logs_to_metrics = {createLogsToMetrics, StabilityLevel::Alpha},
//                                     .deprecated_type_alias = component::MustNewType("counter")});
struct FactoryOptions {
#define QUARNEL_CONNECTOR_OPTIONS_PAIR(Name, field, In, Out) Slot<In, Out> field{};
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CONNECTOR_OPTIONS_PAIR)
#undef QUARNEL_CONNECTOR_OPTIONS_PAIR
  component::Type deprecated_type_alias{};
};

// The slot of pair (In, Out) in an options record (const or not).
template <class In, class Out, class O>
auto& SlotOf(O& opts) {
#define QUARNEL_CONNECTOR_SLOT_OF(Name, field, I, O)               \
  if constexpr (std::is_same_v<In, I> && std::is_same_v<Out, O>) { \
    return opts.field;                                             \
  } else
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CONNECTOR_SLOT_OF)
#undef QUARNEL_CONNECTOR_SLOT_OF
  static_assert(sizeof(In) == 0, "not a pair of the four signals");
}

// The connector factory: every pair of the four signals. A pair without a
// create function is refused with ErrUnsupportedSignal before anything
// else; then the component type (or deprecated alias) of the settings' ID
// is checked.
class Factory final : public component::Factory, public component::TypeAliasHolder {
 public:
  Factory(component::Type type, component::CreateDefaultConfigFunc cfg, FactoryOptions opts)
      : type_(std::move(type)), cfg_(std::move(cfg)), opts_(std::move(opts)) {
    alias_.SetDeprecatedAlias(opts_.deprecated_type_alias);
  }

  std::shared_ptr<component::Config> CreateDefaultConfig() const override { return cfg_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }

  template <class In, class Out>
  Result<std::shared_ptr<Connector<In>>> Create(const Context& ctx, const Settings& set, component::ConfigPtr cfg,
                                                consumer::ConsumerPtr<Out> next) const {
    const Slot<In, Out>& slot = SlotOf<In, Out>(opts_);
    if (!slot.fn) return pipeline::ErrUnsupportedSignal();
    if (Error err = component::ValidateComponentType(*this, set.id)) return err;
    return slot.fn(ctx, set, std::move(cfg), std::move(next));
  }
  template <class In, class Out>
  component::StabilityLevel Stability() const {
    return SlotOf<In, Out>(opts_).stability;
  }

  // The named pair operations (CreateLogsToMetrics, LogsToMetricsStability ...).
#define QUARNEL_CONNECTOR_FACTORY_PAIR(Name, field, In, Out)                                                      \
  Result<std::shared_ptr<Connector<In>>> Create##Name(                                                            \
      const Context& ctx, const Settings& set, component::ConfigPtr cfg, consumer::ConsumerPtr<Out> next) const { \
    return Create<In, Out>(ctx, set, std::move(cfg), std::move(next));                                            \
  }                                                                                                               \
  component::StabilityLevel Name##Stability() const { return Stability<In, Out>(); }
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CONNECTOR_FACTORY_PAIR)
#undef QUARNEL_CONNECTOR_FACTORY_PAIR

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc cfg_;
  component::TypeAlias alias_;
  FactoryOptions opts_;
};

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const FactoryOptions& opts = {});

}  // namespace quarnel::connector
