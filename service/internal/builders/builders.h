// Component builders: the only way the service creates components. One
// builder per kind holds the configurations of that kind by component ID and
// the factories by component type (a factory may stand under its type and
// its deprecated alias). Every creation first writes the deprecated-alias
// warning (when the ID uses the alias) and the stability line to the
// component's own logger, then calls the factory.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "component/factory/table.h"

namespace quarnel::service::builders {

using ConfigMap = std::map<component::ID, component::ConfigPtr>;
template <class F>
using FactoryMap = component::factory::FactoryMap<F>;

// Writes "%q alias is deprecated; use %q instead" at warn level when the
// factory has a non-empty alias equal to the ID's type.
void LogDeprecatedTypeAlias(const Logger& logger, const component::TypeAliasHolder& factory,
                            const component::Type& factory_type, const component::Type& id_type);
// The level's message, at info level below Alpha, debug level from Alpha on.
void LogStabilityLevel(const Logger& logger, component::StabilityLevel level);

// "nil next Consumer"
Error ErrNilNextConsumer();

namespace internal {
// Looks up the configuration and the factory of set.id; failures use the
// kind's texts ("<kind> %q is not configured", "<kind> factory not available
// for: %q", both quoting the full ID).
template <class F>
Result<std::pair<component::ConfigPtr, std::shared_ptr<F>>> Lookup(std::string_view kind, const ConfigMap& cfgs,
                                                                   const FactoryMap<F>& factories,
                                                                   const component::ID& id) {
  auto c = cfgs.find(id);
  if (c == cfgs.end()) return Errorf("{} {} is not configured", kind, Quote(id.String()));
  auto f = factories.find(id.Type());
  if (f == factories.end() || !f->second) return Errorf("{} factory not available for: {}", kind, Quote(id.String()));
  return std::pair{c->second, f->second};
}
}  // namespace internal

// Builder of receivers (K = receiver::ReceiverKind), processors or exporters.
template <class K>
class PipelineBuilder {
 public:
  using KindFactory = component::factory::Factory<K>;
  using XFactory = component::factory::XFactory<K>;
  template <class B>
  using Created = component::factory::CreatedPtr<K, B>;
  template <class B>
  using Next = component::factory::NextArg<K, B>;

  PipelineBuilder(std::string_view kind, ConfigMap cfgs, FactoryMap<KindFactory> factories)
      : kind_(kind), cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  Result<Created<ttrace::Traces>> CreateTraces(const Context& ctx, const component::CreateSettings& set,
                                               Next<ttrace::Traces> next = {}) const {
    return Create<ttrace::Traces>(ctx, set, std::move(next));
  }
  Result<Created<tmetric::Metrics>> CreateMetrics(const Context& ctx, const component::CreateSettings& set,
                                                  Next<tmetric::Metrics> next = {}) const {
    return Create<tmetric::Metrics>(ctx, set, std::move(next));
  }
  Result<Created<tlog::Logs>> CreateLogs(const Context& ctx, const component::CreateSettings& set,
                                         Next<tlog::Logs> next = {}) const {
    return Create<tlog::Logs>(ctx, set, std::move(next));
  }
  Result<Created<tprofile::Profiles>> CreateProfiles(const Context& ctx, const component::CreateSettings& set,
                                                     Next<tprofile::Profiles> next = {}) const {
    return Create<tprofile::Profiles>(ctx, set, std::move(next));
  }

  // The signal-generic form of the four above.
  template <class B>
  Result<Created<B>> Create(const Context& ctx, const component::CreateSettings& set, Next<B> next = {}) const {
    if constexpr (K::kHasNext) {
      if (!next) return ErrNilNextConsumer();
    }
    auto found = internal::Lookup<KindFactory>(kind_, cfgs_, factories_, set.id);
    if (!found.ok()) return found.error();
    auto& [cfg, f] = *found;
    const XFactory* xf = nullptr;
    if constexpr (std::is_same_v<B, tprofile::Profiles>) {
      xf = dynamic_cast<const XFactory*>(f.get());
      if (!xf) return pipeline::ErrUnsupportedSignal();
    }
    LogDeprecatedTypeAlias(set.telemetry.logger, *f, f->Type(), set.id.Type());
    if constexpr (std::is_same_v<B, ttrace::Traces>) {
      LogStabilityLevel(set.telemetry.logger, f->TracesStability());
      return f->CreateTraces(ctx, set, cfg, std::move(next));
    } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
      LogStabilityLevel(set.telemetry.logger, f->MetricsStability());
      return f->CreateMetrics(ctx, set, cfg, std::move(next));
    } else if constexpr (std::is_same_v<B, tlog::Logs>) {
      LogStabilityLevel(set.telemetry.logger, f->LogsStability());
      return f->CreateLogs(ctx, set, cfg, std::move(next));
    } else {
      LogStabilityLevel(set.telemetry.logger, xf->ProfilesStability());
      return xf->CreateProfiles(ctx, set, cfg, std::move(next));
    }
  }

  // The factory of the type, as the general factory; null when absent.
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const {
    auto it = factories_.find(type);
    return it == factories_.end() ? nullptr : it->second;
  }

 private:
  std::string_view kind_;
  ConfigMap cfgs_;
  FactoryMap<KindFactory> factories_;
};

using ReceiverBuilder = PipelineBuilder<receiver::ReceiverKind>;
using ProcessorBuilder = PipelineBuilder<processor::ProcessorKind>;
using ExporterBuilder = PipelineBuilder<exporter::ExporterKind>;

inline std::shared_ptr<ReceiverBuilder> NewReceiver(ConfigMap cfgs, FactoryMap<receiver::Factory> factories) {
  return std::make_shared<ReceiverBuilder>("receiver", std::move(cfgs), std::move(factories));
}
inline std::shared_ptr<ProcessorBuilder> NewProcessor(ConfigMap cfgs, FactoryMap<processor::Factory> factories) {
  return std::make_shared<ProcessorBuilder>("processor", std::move(cfgs), std::move(factories));
}
inline std::shared_ptr<ExporterBuilder> NewExporter(ConfigMap cfgs, FactoryMap<exporter::Factory> factories) {
  return std::make_shared<ExporterBuilder>("exporter", std::move(cfgs), std::move(factories));
}

class ConnectorBuilder {
 public:
  ConnectorBuilder(ConfigMap cfgs, FactoryMap<connector::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}

  // Creates the connector consuming In and emitting Out into next.
  template <class In, class Out>
  Result<std::shared_ptr<connector::Connector<In>>> Create(const Context& ctx, const component::CreateSettings& set,
                                                           consumer::ConsumerPtr<Out> next) const {
    if (!next) return ErrNilNextConsumer();
    auto found = internal::Lookup<connector::Factory>("connector", cfgs_, factories_, set.id);
    if (!found.ok()) return found.error();
    auto& [cfg, f] = *found;
    // Every connector factory of this system offers the profiles pairs, so
    // no pair is refused here for lack of profile support.
    LogDeprecatedTypeAlias(set.telemetry.logger, *f, f->Type(), set.id.Type());
    LogStabilityLevel(set.telemetry.logger, f->Stability<In, Out>());
    return f->Create<In, Out>(ctx, set, cfg, std::move(next));
  }

  // The named pair operations (CreateTracesToMetrics ...).
#define QUARNEL_CONNECTOR_BUILDER_PAIR(Name, field, In, Out)                                             \
  Result<std::shared_ptr<connector::Connector<In>>> Create##Name(                                        \
      const Context& ctx, const component::CreateSettings& set, consumer::ConsumerPtr<Out> next) const { \
    return Create<In, Out>(ctx, set, std::move(next));                                                   \
  }
  QUARNEL_CONNECTOR_PAIRS(QUARNEL_CONNECTOR_BUILDER_PAIR)
#undef QUARNEL_CONNECTOR_BUILDER_PAIR

  bool IsConfigured(const component::ID& id) const { return cfgs_.count(id) != 0; }

  // The connector factory of the type; null when absent.
  std::shared_ptr<connector::Factory> ConnectorFactory(const component::Type& type) const {
    auto it = factories_.find(type);
    return it == factories_.end() ? nullptr : it->second;
  }
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const { return ConnectorFactory(type); }

 private:
  ConfigMap cfgs_;
  FactoryMap<connector::Factory> factories_;
};

inline std::shared_ptr<ConnectorBuilder> NewConnector(ConfigMap cfgs, FactoryMap<connector::Factory> factories) {
  return std::make_shared<ConnectorBuilder>(std::move(cfgs), std::move(factories));
}

// What the extensions manager needs of an extension builder.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual Result<std::shared_ptr<extension::Extension>> Create(const Context& ctx,
                                                               const component::CreateSettings& set) const = 0;
  virtual std::shared_ptr<component::Factory> Factory(const component::Type& type) const = 0;
};

class ExtensionBuilder final : public Extension {
 public:
  ExtensionBuilder(ConfigMap cfgs, FactoryMap<extension::Factory> factories)
      : cfgs_(std::move(cfgs)), factories_(std::move(factories)) {}
  Result<std::shared_ptr<extension::Extension>> Create(const Context& ctx,
                                                       const component::CreateSettings& set) const override;
  std::shared_ptr<component::Factory> Factory(const component::Type& type) const override;

 private:
  ConfigMap cfgs_;
  FactoryMap<extension::Factory> factories_;
};

inline std::shared_ptr<ExtensionBuilder> NewExtension(ConfigMap cfgs, FactoryMap<extension::Factory> factories) {
  return std::make_shared<ExtensionBuilder>(std::move(cfgs), std::move(factories));
}

}  // namespace quarnel::service::builders
