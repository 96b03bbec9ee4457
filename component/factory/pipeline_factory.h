// The factory records of the pipeline component kinds (receivers,
// processors, exporters), generic over the kind. The per-kind headers
// (receiver/receiver.h, processor/processor.h, exporter/exporter.h) declare
// the kind and give the records their names with the two macros at the end
// of this file.
//
// A kind K supplies:
//   template <class B> using Comp   the component made for batch type B
//   static constexpr bool kHasNext  whether create functions take a next consumer
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "component/component.h"
#include "component/internal/alias.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "pipeline/pipeline.h"

namespace quarnel::component::factory {

// The last argument of a create operation: the next consumer, or nothing.
struct NoNext {};
template <class K, class B>
using NextArg = std::conditional_t<K::kHasNext, consumer::ConsumerPtr<B>, NoNext>;

template <class K, class B>
using CreatedPtr = std::shared_ptr<typename K::template Comp<B>>;

template <class K, class B>
using CreateFunc = std::conditional_t<
    K::kHasNext,
    std::function<Result<CreatedPtr<K, B>>(const Context&, const CreateSettings&, ConfigPtr, consumer::ConsumerPtr<B>)>,
    std::function<Result<CreatedPtr<K, B>>(const Context&, const CreateSettings&, ConfigPtr)>>;

template <class K>
class Factory : public component::Factory, public component::TypeAliasHolder {
 public:
  virtual Result<CreatedPtr<K, tlog::Logs>> CreateLogs(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                       NextArg<K, tlog::Logs> next = {}) const = 0;
  virtual Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set,
                                                                ConfigPtr cfg,
                                                                NextArg<K, tmetric::Metrics> next = {}) const = 0;
  virtual Result<CreatedPtr<K, ttrace::Traces>> CreateTraces(const Context& ctx, const CreateSettings& set,
                                                             ConfigPtr cfg,
                                                             NextArg<K, ttrace::Traces> next = {}) const = 0;
  virtual StabilityLevel LogsStability() const = 0;
  virtual StabilityLevel MetricsStability() const = 0;
  virtual StabilityLevel TracesStability() const = 0;
};

// The same with the profiles signal.
template <class K>
class XFactory : public Factory<K> {
 public:
  virtual Result<CreatedPtr<K, tprofile::Profiles>> CreateProfiles(const Context& ctx, const CreateSettings& set,
                                                                   ConfigPtr cfg,
                                                                   NextArg<K, tprofile::Profiles> next = {}) const = 0;
  virtual StabilityLevel ProfilesStability() const = 0;
};

// One signal's create function and stability level. A slot without a
// create function refuses the signal; its stability reads Undefined.
template <class K, class B>
struct SignalSlot {
  CreateFunc<K, B> fn;
  StabilityLevel stability = StabilityLevel::Undefined;
};

// What a factory is made from besides its type and default configuration:
// one slot per signal, filled with designated initialisers.
//
//   receiver::NewFactory(type, cfg, {.metrics = {createMetrics, StabilityLevel::Beta},
//                                    .logs = {createLogs, StabilityLevel::Alpha}});
template <class K>
struct FactoryOptions {
  SignalSlot<K, ttrace::Traces> traces{};
  SignalSlot<K, tmetric::Metrics> metrics{};
  SignalSlot<K, tlog::Logs> logs{};
};

// The same with the profiles signal and a deprecated type alias, which
// configurations may use in place of the factory's type.
template <class K>
struct XFactoryOptions {
  SignalSlot<K, ttrace::Traces> traces{};
  SignalSlot<K, tmetric::Metrics> metrics{};
  SignalSlot<K, tlog::Logs> logs{};
  SignalSlot<K, tprofile::Profiles> profiles{};
  component::Type deprecated_type_alias{};
};

// The slot of signal B in an options record.
template <class B, class O>
auto& SlotOf(O& opts) {
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    return opts.logs;
  } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
    return opts.metrics;
  } else if constexpr (std::is_same_v<B, ttrace::Traces>) {
    return opts.traces;
  } else {
    static_assert(std::is_same_v<B, tprofile::Profiles>);
    return opts.profiles;
  }
}

// The common create path: an unset create function fails with
// ErrUnsupportedSignal before anything else; then the component type (or
// alias) of the settings' ID is checked against `checked`; then the create
// function's result is returned unchanged.
template <class K, class B>
Result<CreatedPtr<K, B>> CreateSignal(const SignalSlot<K, B>& slot, const component::Factory& checked,
                                      const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                      NextArg<K, B> next) {
  if (!slot.fn) return pipeline::ErrUnsupportedSignal();
  if (Error err = component::ValidateComponentType(checked, set.id)) return err;
  if constexpr (K::kHasNext) {
    return slot.fn(ctx, set, std::move(cfg), std::move(next));
  } else {
    (void)next;
    return slot.fn(ctx, set, std::move(cfg));
  }
}

template <class K>
class FactoryImpl final : public Factory<K> {
 public:
  FactoryImpl(component::Type type, CreateDefaultConfigFunc cfg, FactoryOptions<K> opts)
      : type_(std::move(type)), create_default_config_(std::move(cfg)), opts_(std::move(opts)) {}

  std::shared_ptr<Config> CreateDefaultConfig() const override { return create_default_config_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }

  Result<CreatedPtr<K, tlog::Logs>> CreateLogs(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                               NextArg<K, tlog::Logs> next) const override {
    return Create<tlog::Logs>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                        NextArg<K, tmetric::Metrics> next) const override {
    return Create<tmetric::Metrics>(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, ttrace::Traces>> CreateTraces(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                     NextArg<K, ttrace::Traces> next) const override {
    return Create<ttrace::Traces>(ctx, set, std::move(cfg), std::move(next));
  }
  StabilityLevel LogsStability() const override { return opts_.logs.stability; }
  StabilityLevel MetricsStability() const override { return opts_.metrics.stability; }
  StabilityLevel TracesStability() const override { return opts_.traces.stability; }

 private:
  template <class B>
  Result<CreatedPtr<K, B>> Create(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                  NextArg<K, B> next) const {
    return CreateSignal(SlotOf<B>(opts_), *this, ctx, set, std::move(cfg), std::move(next));
  }

  component::Type type_;
  CreateDefaultConfigFunc create_default_config_;
  component::TypeAlias alias_;
  FactoryOptions<K> opts_;
};

template <class K>
std::shared_ptr<Factory<K>> NewFactory(component::Type type, CreateDefaultConfigFunc cfg,
                                       const FactoryOptions<K>& opts = {}) {
  return std::make_shared<FactoryImpl<K>>(std::move(type), std::move(cfg), opts);
}

template <class K>
class XFactoryImpl final : public XFactory<K> {
 public:
  // base carries the type, the default configuration, the other signals
  // and a copy of the alias.
  XFactoryImpl(std::shared_ptr<Factory<K>> base, SignalSlot<K, tprofile::Profiles> profiles,
               component::Type deprecated_alias)
      : base_(std::move(base)), profiles_(std::move(profiles)) {
    alias_.SetDeprecatedAlias(std::move(deprecated_alias));
  }

  std::shared_ptr<Config> CreateDefaultConfig() const override { return base_->CreateDefaultConfig(); }
  component::Type Type() const override { return base_->Type(); }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }

  Result<CreatedPtr<K, tlog::Logs>> CreateLogs(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                               NextArg<K, tlog::Logs> next) const override {
    return base_->CreateLogs(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                        NextArg<K, tmetric::Metrics> next) const override {
    return base_->CreateMetrics(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, ttrace::Traces>> CreateTraces(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                     NextArg<K, ttrace::Traces> next) const override {
    return base_->CreateTraces(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tprofile::Profiles>> CreateProfiles(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                           NextArg<K, tprofile::Profiles> next) const override {
    // The type check runs against the base record, which carries the same
    // type and alias.
    return CreateSignal(profiles_, *base_, ctx, set, std::move(cfg), std::move(next));
  }
  StabilityLevel LogsStability() const override { return base_->LogsStability(); }
  StabilityLevel MetricsStability() const override { return base_->MetricsStability(); }
  StabilityLevel TracesStability() const override { return base_->TracesStability(); }
  StabilityLevel ProfilesStability() const override { return profiles_.stability; }

  const std::shared_ptr<Factory<K>>& Base() const { return base_; }

 private:
  std::shared_ptr<Factory<K>> base_;
  SignalSlot<K, tprofile::Profiles> profiles_{};
  component::TypeAlias alias_;
};

// The base record is built from the traces, metrics and logs slots and
// carries the same alias, so the type check of any signal accepts it.
template <class K>
std::shared_ptr<XFactory<K>> NewXFactory(component::Type type, CreateDefaultConfigFunc cfg,
                                         const XFactoryOptions<K>& opts = {}) {
  std::shared_ptr<Factory<K>> base = NewFactory<K>(std::move(type), std::move(cfg),
                                                   {.traces = opts.traces, .metrics = opts.metrics, .logs = opts.logs});
  base->SetDeprecatedAlias(opts.deprecated_type_alias);
  return std::make_shared<XFactoryImpl<K>>(std::move(base), opts.profiles, opts.deprecated_type_alias);
}

// A pipeline component of batch type B that consumes B: processors,
// exporters and connectors.
template <class B>
class ConsumingComponent : public Component, public consumer::Consumer<B> {};

// A pipeline kind: Comp<B> is the component made for batch type B, and
// create functions take a next consumer when HasNext.
template <template <class> class C, bool HasNext>
struct Kind {
  template <class B>
  using Comp = C<B>;
  static constexpr bool kHasNext = HasNext;
};

// The component type of receivers, whatever the batch type.
template <class B>
using PlainComponent = Component;

}  // namespace quarnel::component::factory

// The names of a pipeline kind's namespace (receiver, processor, exporter),
// for kind K: its component types by signal, factory record, options record,
// create-function types and NewFactory. Used inside a namespace under
// quarnel::; QUARNEL_PIPELINE_KIND below declares both namespaces of a kind.
#define QUARNEL_PIPELINE_FACTORY_NAMES(K)                                                                  \
  using Settings = component::CreateSettings;                                                              \
  using Logs = K::Comp<tlog::Logs>;                                                                        \
  using Metrics = K::Comp<tmetric::Metrics>;                                                               \
  using Traces = K::Comp<ttrace::Traces>;                                                                  \
  using Factory = component::factory::Factory<K>;                                                          \
  using FactoryOptions = component::factory::FactoryOptions<K>;                                            \
  using CreateLogsFunc = component::factory::CreateFunc<K, tlog::Logs>;                                    \
  using CreateMetricsFunc = component::factory::CreateFunc<K, tmetric::Metrics>;                           \
  using CreateTracesFunc = component::factory::CreateFunc<K, ttrace::Traces>;                              \
  inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg, \
                                             const FactoryOptions& opts = {}) {                            \
    return component::factory::NewFactory<K>(std::move(type), std::move(cfg), opts);                       \
  }

// The same kind with the profiles signal (xreceiver, xprocessor,
// xexporter): the profiles-capable record and its options record, which
// adds the profiles slot and the deprecated type alias.
#define QUARNEL_PIPELINE_XFACTORY_NAMES(K)                                                                 \
  using Profiles = K::Comp<tprofile::Profiles>;                                                            \
  using Factory = component::factory::XFactory<K>;                                                         \
  using FactoryOptions = component::factory::XFactoryOptions<K>;                                           \
  using CreateProfilesFunc = component::factory::CreateFunc<K, tprofile::Profiles>;                        \
  inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg, \
                                             const FactoryOptions& opts = {}) {                            \
    return component::factory::NewXFactory<K>(std::move(type), std::move(cfg), opts);                      \
  }

// Namespaces ns (the kind's names) and xns (the same with profiles) of kind
// K, declared inside namespace quarnel.
#define QUARNEL_PIPELINE_KIND(ns, xns, K) \
  namespace ns {                          \
  QUARNEL_PIPELINE_FACTORY_NAMES(K)       \
  }                                       \
  namespace xns {                         \
  QUARNEL_PIPELINE_XFACTORY_NAMES(K)      \
  }
