// The telemetry factory of the agent: from the service::telemetry section
// it builds, in this order, the agent's resource, its logger, its meter
// provider (Prometheus text served over HTTP, periodic OTLP/HTTP export) and
// its tracer provider.
//
//   auto tf = conftelemetry::NewFactory();
//   service::Settings set{.telemetry_factory = tf, ...};
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/telemetry/propagation.h"
#include "service/conftelemetry/config.h"
#include "service/selftelemetry/factory.h"

namespace quarnel::service::conftelemetry {

std::shared_ptr<selftelemetry::Factory> NewFactory();

// The resource as a list of attributes and a schema URL: what the
// providers and the logger are built from.
struct ResourceAttribute {
  std::string name{};
  Plain value{};
};
struct ResourceConfig {
  std::vector<ResourceAttribute> attributes{};
  std::optional<std::string> schema_url{};
};

// The defaults (service.name, service.version, a fresh service.instance.id)
// that no legacy key names, the legacy attributes that are not null, then
// the configured attributes.
Result<ResourceConfig> CreateInitialResourceConfig(const component::BuildInfo& info, const ResourceConfigV030& res);
// The resource again as a configuration; fails without a resource.
Result<ResourceConfig> CreateFixedResourceConfig(const std::optional<selftelemetry::ResourcePtr>& res,
                                                 std::string_view schema_url);

Result<selftelemetry::CreatedResource> CreateResource(const Context& ctx, const selftelemetry::Settings& set,
                                                      const component::ConfigPtr& cfg);
Result<selftelemetry::CreatedLogger> CreateLogger(const Context& ctx, const selftelemetry::LoggerSettings& set,
                                                  const component::ConfigPtr& cfg);
Result<std::shared_ptr<selftelemetry::MeterProvider>> CreateMeterProvider(const Context& ctx,
                                                                          const selftelemetry::MeterSettings& set,
                                                                          const component::ConfigPtr& cfg);
Result<std::shared_ptr<selftelemetry::TracerProvider>> CreateTracerProvider(const Context& ctx,
                                                                            const selftelemetry::TracerSettings& set,
                                                                            const component::ConfigPtr& cfg);

// One composite over the propagators named, in order ("tracecontext": W3C
// Trace Context, "b3": B3); any other name fails with "unsupported trace
// propagator". A build with tracing on installs it as the process-wide
// propagator.
Result<std::shared_ptr<telemetry::TextMapPropagator>> TextMapPropagatorFromConfig(
    const std::vector<std::string>& names);

// The views of the configuration as the meter provider applies them. A
// stream's `aggregation` of `explicit_bucket_histogram` with `boundaries`
// sets the bucket boundaries of the histograms it selects; boundaries that
// are not finite numbers in ascending order fail.
Result<std::vector<sdk::View>> ToSDKViews(const std::vector<View>& views);
std::vector<View> FromSDKViews(const std::vector<sdk::View>& views);

}  // namespace quarnel::service::conftelemetry
