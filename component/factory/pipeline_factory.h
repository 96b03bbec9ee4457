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
#include <tuple>
#include <type_traits>
#include <vector>

#include "component/component.h"
#include "component/factory/settings.h"
#include "component/internal/alias.h"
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
class Factory : public component::Factory, public componentalias::TypeAliasHolder {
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

template <class K, class B>
struct SignalSlot {
  CreateFunc<K, B> fn;
  StabilityLevel stability = StabilityLevel::Undefined;
};

// The fields options set: one slot per signal.
template <class K>
struct FactoryFields {
  std::tuple<SignalSlot<K, ttrace::Traces>, SignalSlot<K, tmetric::Metrics>, SignalSlot<K, tlog::Logs>> slots;

  template <class B>
  SignalSlot<K, B>& Slot() {
    return std::get<SignalSlot<K, B>>(slots);
  }
  template <class B>
  const SignalSlot<K, B>& Slot() const {
    return std::get<SignalSlot<K, B>>(slots);
  }
};

template <class K>
using FactoryOption = std::function<void(FactoryFields<K>&)>;

// The common create path: an unset create function fails with
// ErrUnsupportedSignal before anything else; then the component type (or
// alias) of the settings' ID is checked against `checked`; then the create
// function's result is returned unchanged.
template <class K, class B>
Result<CreatedPtr<K, B>> CreateSignal(const SignalSlot<K, B>& slot, const component::Factory& checked,
                                      const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                      NextArg<K, B> next) {
  if (!slot.fn) return pipeline::ErrUnsupportedSignal();
  if (Error err = componentalias::ValidateComponentType(checked, set.id)) return err;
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
  FactoryImpl(component::Type type, CreateDefaultConfigFunc cfg, FactoryFields<K> fields)
      : type_(std::move(type)), create_default_config_(std::move(cfg)), fields_(std::move(fields)) {}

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
  StabilityLevel LogsStability() const override { return fields_.template Slot<tlog::Logs>().stability; }
  StabilityLevel MetricsStability() const override { return fields_.template Slot<tmetric::Metrics>().stability; }
  StabilityLevel TracesStability() const override { return fields_.template Slot<ttrace::Traces>().stability; }

 private:
  template <class B>
  Result<CreatedPtr<K, B>> Create(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                  NextArg<K, B> next) const {
    return CreateSignal(fields_.template Slot<B>(), *this, ctx, set, std::move(cfg), std::move(next));
  }

  component::Type type_;
  CreateDefaultConfigFunc create_default_config_;
  componentalias::TypeAlias alias_;
  FactoryFields<K> fields_;
};

template <class K>
std::shared_ptr<Factory<K>> NewFactory(component::Type type, CreateDefaultConfigFunc cfg,
                                       const std::vector<FactoryOption<K>>& opts = {}) {
  FactoryFields<K> fields;
  for (const auto& opt : opts) opt(fields);
  return std::make_shared<FactoryImpl<K>>(std::move(type), std::move(cfg), std::move(fields));
}

// Sets signal B's create function and stability; a later option for the
// same signal replaces an earlier one.
template <class K, class B>
FactoryOption<K> WithSignal(CreateFunc<K, B> fn, StabilityLevel level) {
  return [fn = std::move(fn), level](FactoryFields<K>& f) { f.template Slot<B>() = {fn, level}; };
}

// The profiles-capable record: owns a base record built from the base
// options, and adds the profiles signal and the deprecated alias.
template <class K>
struct XFactoryFields {
  std::vector<FactoryOption<K>> opts;
  SignalSlot<K, tprofile::Profiles> profiles;
  componentalias::TypeAlias alias;
};

template <class K>
using XFactoryOption = std::function<void(XFactoryFields<K>&)>;

template <class K>
class XFactoryImpl final : public XFactory<K> {
 public:
  XFactoryImpl(std::shared_ptr<Factory<K>> base, XFactoryFields<K> fields)
      : base_(std::move(base)), fields_(std::move(fields)) {}

  std::shared_ptr<Config> CreateDefaultConfig() const override { return base_->CreateDefaultConfig(); }
  component::Type Type() const override { return base_->Type(); }
  component::Type DeprecatedAlias() const override { return fields_.alias.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { fields_.alias.SetDeprecatedAlias(std::move(alias)); }

  Result<CreatedPtr<K, tlog::Logs>> CreateLogs(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                               NextArg<K, tlog::Logs> next) const override {
    return base_->CreateLogs(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set,
                                                        ConfigPtr cfg,
                                                        NextArg<K, tmetric::Metrics> next) const override {
    return base_->CreateMetrics(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, ttrace::Traces>> CreateTraces(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                     NextArg<K, ttrace::Traces> next) const override {
    return base_->CreateTraces(ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tprofile::Profiles>> CreateProfiles(const Context& ctx, const CreateSettings& set,
                                                           ConfigPtr cfg,
                                                           NextArg<K, tprofile::Profiles> next) const override {
    // The type check runs against the base record, which carries the same
    // type and alias.
    return CreateSignal(fields_.profiles, *base_, ctx, set, std::move(cfg), std::move(next));
  }
  StabilityLevel LogsStability() const override { return base_->LogsStability(); }
  StabilityLevel MetricsStability() const override { return base_->MetricsStability(); }
  StabilityLevel TracesStability() const override { return base_->TracesStability(); }
  StabilityLevel ProfilesStability() const override { return fields_.profiles.stability; }

  const std::shared_ptr<Factory<K>>& Base() const { return base_; }

 private:
  std::shared_ptr<Factory<K>> base_;
  XFactoryFields<K> fields_;
};

template <class K>
std::shared_ptr<XFactory<K>> NewXFactory(component::Type type, CreateDefaultConfigFunc cfg,
                                         const std::vector<XFactoryOption<K>>& opts = {}) {
  XFactoryFields<K> fields;
  for (const auto& opt : opts) opt(fields);
  std::shared_ptr<Factory<K>> base = NewFactory<K>(std::move(type), std::move(cfg), fields.opts);
  base->SetDeprecatedAlias(fields.alias.DeprecatedAlias());
  return std::make_shared<XFactoryImpl<K>>(std::move(base), std::move(fields));
}

// Signal B of the profiles-capable record: profiles are its own; the other
// signals become options of the base record, applied in order.
template <class K, class B>
XFactoryOption<K> XWithSignal(CreateFunc<K, B> fn, StabilityLevel level) {
  if constexpr (std::is_same_v<B, tprofile::Profiles>) {
    return [fn = std::move(fn), level](XFactoryFields<K>& f) { f.profiles = {fn, level}; };
  } else {
    return [opt = WithSignal<K, B>(std::move(fn), level)](XFactoryFields<K>& f) { f.opts.push_back(opt); };
  }
}
template <class K>
XFactoryOption<K> XWithDeprecatedTypeAlias(component::Type alias) {
  return [alias = std::move(alias)](XFactoryFields<K>& f) { f.alias.SetDeprecatedAlias(alias); };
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
// for kind K: its component types by signal, factory record, options,
// create-function types, NewFactory and one With<Signal> option per signal.
// Used inside a namespace under quarnel::; QUARNEL_PIPELINE_KIND below
// declares both namespaces of a kind.
#define QUARNEL_PIPELINE_FACTORY_NAMES(K)                                                                   \
  using Settings = component::CreateSettings;                                                               \
  using Logs = K::Comp<tlog::Logs>;                                                                         \
  using Metrics = K::Comp<tmetric::Metrics>;                                                                \
  using Traces = K::Comp<ttrace::Traces>;                                                                   \
  using Factory = component::factory::Factory<K>;                                                           \
  using FactoryOption = component::factory::FactoryOption<K>;                                               \
  using CreateLogsFunc = component::factory::CreateFunc<K, tlog::Logs>;                                     \
  using CreateMetricsFunc = component::factory::CreateFunc<K, tmetric::Metrics>;                            \
  using CreateTracesFunc = component::factory::CreateFunc<K, ttrace::Traces>;                               \
  inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg, \
                                             const std::vector<FactoryOption>& opts = {}) {                 \
    return component::factory::NewFactory<K>(std::move(type), std::move(cfg), opts);                        \
  }                                                                                                         \
  inline FactoryOption WithLogs(CreateLogsFunc fn, component::StabilityLevel level) {                       \
    return component::factory::WithSignal<K, tlog::Logs>(std::move(fn), level);                             \
  }                                                                                                         \
  inline FactoryOption WithMetrics(CreateMetricsFunc fn, component::StabilityLevel level) {                 \
    return component::factory::WithSignal<K, tmetric::Metrics>(std::move(fn), level);                       \
  }                                                                                                         \
  inline FactoryOption WithTraces(CreateTracesFunc fn, component::StabilityLevel level) {                   \
    return component::factory::WithSignal<K, ttrace::Traces>(std::move(fn), level);                         \
  }

// The same kind with the profiles signal (xreceiver, xprocessor,
// xexporter): the profiles-capable record, its options and
// WithDeprecatedTypeAlias.
#define QUARNEL_PIPELINE_XFACTORY_NAMES(K)                                                                  \
  using Profiles = K::Comp<tprofile::Profiles>;                                                             \
  using Factory = component::factory::XFactory<K>;                                                          \
  using FactoryOption = component::factory::XFactoryOption<K>;                                              \
  using CreateProfilesFunc = component::factory::CreateFunc<K, tprofile::Profiles>;                         \
  inline std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg, \
                                             const std::vector<FactoryOption>& opts = {}) {                 \
    return component::factory::NewXFactory<K>(std::move(type), std::move(cfg), opts);                       \
  }                                                                                                         \
  inline FactoryOption WithLogs(component::factory::CreateFunc<K, tlog::Logs> fn,                          \
                                component::StabilityLevel level) {                                          \
    return component::factory::XWithSignal<K, tlog::Logs>(std::move(fn), level);                            \
  }                                                                                                         \
  inline FactoryOption WithMetrics(component::factory::CreateFunc<K, tmetric::Metrics> fn,                  \
                                   component::StabilityLevel level) {                                       \
    return component::factory::XWithSignal<K, tmetric::Metrics>(std::move(fn), level);                      \
  }                                                                                                         \
  inline FactoryOption WithTraces(component::factory::CreateFunc<K, ttrace::Traces> fn,                     \
                                  component::StabilityLevel level) {                                        \
    return component::factory::XWithSignal<K, ttrace::Traces>(std::move(fn), level);                        \
  }                                                                                                         \
  inline FactoryOption WithProfiles(CreateProfilesFunc fn, component::StabilityLevel level) {               \
    return component::factory::XWithSignal<K, tprofile::Profiles>(std::move(fn), level);                    \
  }                                                                                                         \
  inline FactoryOption WithDeprecatedTypeAlias(component::Type alias) {                                     \
    return component::factory::XWithDeprecatedTypeAlias<K>(std::move(alias));                               \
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
