// The factory of the service's own telemetry: its resource, logger, meter
// provider and tracer provider, made while the service is built. Each
// creation function is optional; without one the factory gives an empty
// resource, a logger that writes nothing, or providers that record nothing.
// Errors of the creation functions come back unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/config.h"
#include "component/telemetry/telemetry.h"
#include "config/configtelemetry/level.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::service::selftelemetry {

// The resource as every telemetry settings record shares it.
using ResourcePtr = decltype(component::TelemetrySettings{}.resource);

class MeterProvider : public telemetry::MeterProvider {
 public:
  virtual Error Shutdown(const Context& ctx) = 0;
};
class TracerProvider : public telemetry::TracerProvider {
 public:
  virtual Error Shutdown(const Context& ctx) = 0;
};

using ShutdownFunc = std::function<Error(const Context&)>;

// Providers whose meters and tracers record nothing; Shutdown calls the
// function when there is one.
std::shared_ptr<MeterProvider> NewNoopMeterProvider(ShutdownFunc shutdown = {});
std::shared_ptr<TracerProvider> NewNoopTracerProvider(ShutdownFunc shutdown = {});

// Builds a logger from the logger's construction settings (the service
// passes the collector's builder, or the standard one, quarnel::BuildLogger).
using BuildLoggerFunc = std::function<Result<Logger>(const LoggerConfig& cfg)>;
using DefaultViewsFunc = std::function<std::vector<sdk::View>(configtelemetry::Level)>;

struct Settings {
  component::BuildInfo build_info{};
  std::optional<ResourcePtr> resource{};  // absent in the resource call itself
  std::string schema_url{};
};
struct LoggerSettings : Settings {
  BuildLoggerFunc build_logger{};
};
struct MeterSettings : Settings {
  Logger logger{};
  DefaultViewsFunc default_views{};
};
struct TracerSettings : Settings {
  Logger logger{};
};

struct CreatedResource {
  ResourcePtr resource = tcommon::NewResource();
  std::string schema_url{};
};
struct CreatedLogger {
  Logger logger{};
  std::function<Error(const Context&)> shutdown{};  // until the context ends; may be absent
};

using CreateResourceFunc =
    std::function<Result<CreatedResource>(const Context&, const Settings&, const component::ConfigPtr&)>;
using CreateLoggerFunc =
    std::function<Result<CreatedLogger>(const Context&, const LoggerSettings&, const component::ConfigPtr&)>;
using CreateMeterProviderFunc = std::function<Result<std::shared_ptr<MeterProvider>>(
    const Context&, const MeterSettings&, const component::ConfigPtr&)>;
using CreateTracerProviderFunc = std::function<Result<std::shared_ptr<TracerProvider>>(
    const Context&, const TracerSettings&, const component::ConfigPtr&)>;

struct FactoryOptions {
  CreateResourceFunc create_resource{};
  CreateLoggerFunc create_logger{};
  CreateMeterProviderFunc create_meter_provider{};
  CreateTracerProviderFunc create_tracer_provider{};
};

// Made only by NewFactory.
class Factory final {
 public:
  component::ConfigPtr CreateDefaultConfig() const { return default_config_.CreateDefaultConfig(); }
  Result<CreatedResource> CreateResource(const Context& ctx, const Settings& set,
                                         const component::ConfigPtr& cfg) const;
  Result<CreatedLogger> CreateLogger(const Context& ctx, const LoggerSettings& set,
                                     const component::ConfigPtr& cfg) const;
  Result<std::shared_ptr<MeterProvider>> CreateMeterProvider(const Context& ctx, const MeterSettings& set,
                                                             const component::ConfigPtr& cfg) const;
  Result<std::shared_ptr<TracerProvider>> CreateTracerProvider(const Context& ctx, const TracerSettings& set,
                                                               const component::ConfigPtr& cfg) const;

 private:
  friend std::shared_ptr<Factory> NewFactory(component::CreateDefaultConfigFunc, const FactoryOptions&);
  Factory(component::CreateDefaultConfigFunc def, FactoryOptions opts)
      : default_config_(std::move(def)), opts_(std::move(opts)) {}
  component::CreateDefaultConfigFunc default_config_;
  FactoryOptions opts_;
};

std::shared_ptr<Factory> NewFactory(component::CreateDefaultConfigFunc default_config, const FactoryOptions& opts = {});

}  // namespace quarnel::service::selftelemetry
