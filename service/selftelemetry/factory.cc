/*
 * Four creation calls share one pattern: a function supplied in the options takes over and its
 * Result goes back untouched, otherwise an inert default is built on the spot. The inert providers
 * wrap the telemetry library's own no-op ones and add the Shutdown that the interfaces here
 * demand. The factory keeps nothing between calls, so passing the created resource and logger on
 * to the later calls is left to the caller.
 */
#include "service/selftelemetry/factory.h"

namespace quarnel::service::selftelemetry {
namespace {

class NoopMeterProvider final : public MeterProvider {
 public:
  explicit NoopMeterProvider(ShutdownFunc fn) : fn_(std::move(fn)) {}
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions opts) override {
    // The telemetry:: prefix is needed: inside this class the bare name means the class itself.
    return telemetry::NoopMeterProvider()->GetMeter(name, std::move(opts));
  }
  // Calling an empty std::function throws, so the test must come first; a default Error means
  // success. The function stays stored, so a second Shutdown runs it again.
  Error Shutdown(const Context& ctx) override { return fn_ ? fn_(ctx) : Error(); }

 private:
  ShutdownFunc fn_;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  explicit NoopTracerProvider(ShutdownFunc fn) : fn_(std::move(fn)) {}
  std::shared_ptr<telemetry::Tracer> GetTracer(std::string_view name, telemetry::ScopeOptions opts) override {
    return telemetry::NoopTracerProvider()->GetTracer(name, std::move(opts));
  }
  Error Shutdown(const Context& ctx) override { return fn_ ? fn_(ctx) : Error(); }

 private:
  ShutdownFunc fn_;
};

}  // namespace

std::shared_ptr<MeterProvider> NewNoopMeterProvider(ShutdownFunc shutdown) {
  return std::make_shared<NoopMeterProvider>(std::move(shutdown));
}
std::shared_ptr<TracerProvider> NewNoopTracerProvider(ShutdownFunc shutdown) {
  return std::make_shared<NoopTracerProvider>(std::move(shutdown));
}

Result<CreatedResource> Factory::CreateResource(const Context& ctx, const Settings& set,
                                                const component::ConfigPtr& cfg) const {
  if (opts_.create_resource) return opts_.create_resource(ctx, set, cfg);
  return CreatedResource{.resource = tcommon::NewResource(), .schema_url = ""};
}

Result<CreatedLogger> Factory::CreateLogger(const Context& ctx, const LoggerSettings& set,
                                            const component::ConfigPtr& cfg) const {
  if (opts_.create_logger) return opts_.create_logger(ctx, set, cfg);
  // The empty shutdown tells the caller that there is nothing to close, so it must be tested
  // before it is called.
  return CreatedLogger{.logger = Logger::Nop(), .shutdown = {}};
}

Result<std::shared_ptr<MeterProvider>> Factory::CreateMeterProvider(const Context& ctx, const MeterSettings& set,
                                                                    const component::ConfigPtr& cfg) const {
  if (opts_.create_meter_provider) return opts_.create_meter_provider(ctx, set, cfg);
  return NewNoopMeterProvider();
}

Result<std::shared_ptr<TracerProvider>> Factory::CreateTracerProvider(const Context& ctx, const TracerSettings& set,
                                                                      const component::ConfigPtr& cfg) const {
  if (opts_.create_tracer_provider) return opts_.create_tracer_provider(ctx, set, cfg);
  return NewNoopTracerProvider();
}

std::shared_ptr<Factory> NewFactory(component::CreateDefaultConfigFunc default_config, const FactoryOptions& opts) {
  // std::make_shared cannot reach the private constructor; this function can, as a friend. The
  // options are copied, so later changes to the caller's record have no effect.
  return std::shared_ptr<Factory>(new Factory(std::move(default_config), opts));
}

}  // namespace quarnel::service::selftelemetry
