// The contracts every component shares: lifecycle, host, configuration
// record, the settings every factory receives, and the component-level
// factory contract.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "component/config.h"
#include "component/identity.h"
#include "component/telemetry/telemetry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::component {

struct BuildInfo {
  std::string command;
  std::string description;
  std::string version;
};

struct TelemetrySettings {
  Logger logger;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider = telemetry::NoopTracerProvider();
  std::shared_ptr<telemetry::MeterProvider> meter_provider = telemetry::NoopMeterProvider();
  // The agent's own resource, a standalone record (empty by default) that
  // every copy of the settings shares; the component model neither reads
  // nor writes its fields.
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  std::string resource_schema_url;
};

class Component;

// The running extensions by ID, as a host hands them out.
using Extensions = std::map<ID, std::shared_ptr<Component>>;

// The extension registered under an ID, seen through interface I.
template <class I>
struct ExtensionLookup {
  bool found = false;       // something is registered under the ID
  std::shared_ptr<I> view;  // null when it does not offer I
};

template <class I>
ExtensionLookup<I> LookupExtension(const Extensions& extensions, const ID& id) {
  auto it = extensions.find(id);
  if (it == extensions.end()) return {};
  return {true, std::dynamic_pointer_cast<I>(it->second)};
}

// The extension that a configuration names by ID (an authenticator, a
// middleware), seen through interface I. Fails with "failed to resolve
// <what> %q: %w" (the ID, not_found) when nothing is registered under the
// ID, and with the text not_offered when the extension does not offer I.
template <class I>
Result<std::shared_ptr<I>> ResolveExtension(const Extensions& extensions, const ID& id, std::string_view what,
                                            const Error& not_found, std::string_view not_offered) {
  ExtensionLookup<I> ext = LookupExtension<I>(extensions, id);
  if (!ext.found) return Errorf("failed to resolve {} {}: {}", what, Quote(id.String()), not_found);
  if (!ext.view) return Error::New(std::string(not_offered));
  return ext.view;
}

// What a component receives in Start. The service's host offers more
// through further interfaces; ask with dynamic_cast.
class Host {
 public:
  virtual ~Host() = default;
  // The running extensions.
  virtual Extensions GetExtensions() const = 0;
};

class Component {
 public:
  virtual ~Component() = default;
  // Must be safe when Start was never called.
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual Error Start(const Context& ctx, const std::shared_ptr<Host>& host) = 0;
};

// A component that callers can wait in (an exporter's sending queue) is
// told when the service begins to stop, before any component is shut down:
// it lets those callers go, so that the components upstream of it, which
// are shut down first, are not held by it.
class StopListener {
 public:
  virtual ~StopListener() = default;
  virtual void StopBegins() = 0;
};

// A plain function serving as a component's Start; unset does nothing.
struct StartFunc {
  std::function<Error(const Context&, const std::shared_ptr<Host>&)> fn;
  Error Start(const Context& ctx, const std::shared_ptr<Host>& host) const { return fn ? fn(ctx, host) : Error(); }
};

// A plain function serving as a component's Shutdown; unset does nothing.
struct ShutdownFunc {
  std::function<Error(const Context&)> fn;
  Error Shutdown(const Context& ctx) const { return fn ? fn(ctx) : Error(); }
};

// A plain function serving as a factory's CreateDefaultConfig; must be set.
struct CreateDefaultConfigFunc {
  std::function<std::shared_ptr<Config>()> fn;
  std::shared_ptr<Config> CreateDefaultConfig() const {
    if (!fn) Misuse("CreateDefaultConfigFunc is not set");
    return fn();
  }
};

// The contract every factory fulfils.
class Factory {
 public:
  virtual ~Factory() = default;
  // A new default configuration on every call (a TypedConfig over the
  // component's record, component/config.h).
  virtual std::shared_ptr<Config> CreateDefaultConfig() const = 0;
  virtual component::Type Type() const = 0;
};

}  // namespace quarnel::component
