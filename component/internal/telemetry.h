// Taking injected identifying attributes off a component's telemetry, and
// converting telemetry attributes into logger fields.
//
// A component that keeps one instance for several pipelines or signals is
// created with the settings of the first node that asks for it; it drops
// the attributes that do not hold for all its users:
//   set.telemetry = component::DropInjectedAttributes(set.telemetry, {"tessark.signal"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/telemetry/telemetry.h"
#include "internal/base/log.h"

namespace quarnel::component {

// Offered by the logger core, tracer provider and meter provider that add a
// component's identifying attributes: each returns a new object without the
// named attributes and leaves itself unchanged.
class InjectorCore {
 public:
  virtual ~InjectorCore() = default;
  virtual std::shared_ptr<Core> DropInjectedAttributes(const std::vector<std::string>& keys) const = 0;
};
class InjectorTracerProvider {
 public:
  virtual ~InjectorTracerProvider() = default;
  virtual std::shared_ptr<telemetry::TracerProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const = 0;
};
class InjectorMeterProvider {
 public:
  virtual ~InjectorMeterProvider() = default;
  virtual std::shared_ptr<telemetry::MeterProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const = 0;
};

// New settings whose logger (outermost core only), tracer provider and
// meter provider no longer add the attributes named by keys, where they
// offer the injector contracts; anything else passes unchanged.
component::TelemetrySettings DropInjectedAttributes(const component::TelemetrySettings& set,
                                                    const std::vector<std::string>& keys);

// One logger field per attribute, in order: scalars and homogeneous lists
// keep their type, anything else is written as its plain value.
Fields ToLoggerFields(const std::vector<telemetry::KeyValue>& attrs);

}  // namespace quarnel::component
