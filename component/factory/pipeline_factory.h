// The factory records of the pipeline component kinds (receivers,
// processors, exporters), generic over the kind. The per-kind headers
// (receiver/receiver.h, processor/processor.h, exporter/exporter.h) give
// them their names.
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

// The fields options set.
template <class K>
struct FactoryFields {
  SignalSlot<K, ttrace::Traces> traces;
  SignalSlot<K, tmetric::Metrics> metrics;
  SignalSlot<K, tlog::Logs> logs;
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
    return CreateSignal(fields_.logs, *this, ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                        NextArg<K, tmetric::Metrics> next) const override {
    return CreateSignal(fields_.metrics, *this, ctx, set, std::move(cfg), std::move(next));
  }
  Result<CreatedPtr<K, ttrace::Traces>> CreateTraces(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
                                                     NextArg<K, ttrace::Traces> next) const override {
    return CreateSignal(fields_.traces, *this, ctx, set, std::move(cfg), std::move(next));
  }
  StabilityLevel LogsStability() const override { return fields_.logs.stability; }
  StabilityLevel MetricsStability() const override { return fields_.metrics.stability; }
  StabilityLevel TracesStability() const override { return fields_.traces.stability; }

 private:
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

template <class K>
FactoryOption<K> WithLogs(CreateFunc<K, tlog::Logs> fn, StabilityLevel level) {
  return [fn = std::move(fn), level](FactoryFields<K>& f) { f.logs = {fn, level}; };
}
template <class K>
FactoryOption<K> WithMetrics(CreateFunc<K, tmetric::Metrics> fn, StabilityLevel level) {
  return [fn = std::move(fn), level](FactoryFields<K>& f) { f.metrics = {fn, level}; };
}
template <class K>
FactoryOption<K> WithTraces(CreateFunc<K, ttrace::Traces> fn, StabilityLevel level) {
  return [fn = std::move(fn), level](FactoryFields<K>& f) { f.traces = {fn, level}; };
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
  Result<CreatedPtr<K, tmetric::Metrics>> CreateMetrics(const Context& ctx, const CreateSettings& set, ConfigPtr cfg,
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

template <class K>
XFactoryOption<K> XWithLogs(CreateFunc<K, tlog::Logs> fn, StabilityLevel level) {
  return [opt = WithLogs<K>(std::move(fn), level)](XFactoryFields<K>& f) { f.opts.push_back(opt); };
}
template <class K>
XFactoryOption<K> XWithMetrics(CreateFunc<K, tmetric::Metrics> fn, StabilityLevel level) {
  return [opt = WithMetrics<K>(std::move(fn), level)](XFactoryFields<K>& f) { f.opts.push_back(opt); };
}
template <class K>
XFactoryOption<K> XWithTraces(CreateFunc<K, ttrace::Traces> fn, StabilityLevel level) {
  return [opt = WithTraces<K>(std::move(fn), level)](XFactoryFields<K>& f) { f.opts.push_back(opt); };
}
template <class K>
XFactoryOption<K> XWithProfiles(CreateFunc<K, tprofile::Profiles> fn, StabilityLevel level) {
  return [fn = std::move(fn), level](XFactoryFields<K>& f) { f.profiles = {fn, level}; };
}
template <class K>
XFactoryOption<K> XWithDeprecatedTypeAlias(component::Type alias) {
  return [alias = std::move(alias)](XFactoryFields<K>& f) { f.alias.SetDeprecatedAlias(alias); };
}

}  // namespace quarnel::component::factory
