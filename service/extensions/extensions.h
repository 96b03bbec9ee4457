// The extensions manager: creates the extensions of service::extensions
// through the extension builder, orders them so that each starts after the
// extensions it depends on, starts and stops them with status events, and
// relays the service's notifications to the extensions that take them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "component/componentstatus/status.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "service/internal/builders/builders.h"
#include "service/internal/host/host.h"
#include "service/internal/status/status.h"
#include "service/internal/zpages/page.h"

namespace quarnel::service::extensions {

struct Settings {
  component::TelemetrySettings telemetry;
  component::BuildInfo build_info;
  std::shared_ptr<builders::Extension> extensions;
};

struct Options {
  // Receives the extensions' status events; none are reported when empty.
  std::shared_ptr<status::Reporter> reporter;
};

class Extensions {
 public:
  static Result<std::unique_ptr<Extensions>> New(const Context& ctx, const Settings& set,
                                                 const std::vector<component::ID>& ids, const Options& opts = {});

  // Starts every extension in dependency order; the first failure is
  // returned unchanged and later extensions are not started.
  Error Start(const Context& ctx, const std::shared_ptr<host::Host>& h);
  // Stops every extension in reverse order; errors joined.
  Error Shutdown(const Context& ctx);

  Error NotifyPipelineReady();
  Error NotifyPipelineNotReady();
  Error NotifyConfigSnapshot(const Context& ctx, std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot);
  void NotifyComponentStatusChange(const componentstatus::InstanceID& source, const componentstatus::Event& ev);

  component::Extensions GetExtensions() const;
  // The extensions page; "zextensionname" names the extension to head.
  void HandleZPages(const zpages::PageRequest& req, zpages::PageResponse& resp) const;
  // Dependency order, dependencies first.
  const std::vector<component::ID>& Order() const { return order_; }

  // The dependency order of the extensions ids (each once), given what each
  // depends on: "unable to find extension %s on which extension %s depends"
  // for a dependency not among ids, "unable to order extensions by
  // dependencies, cycle found [...]: ..." for a cycle. New orders the
  // extensions it built by it; `validate` checks the configured ones.
  using DependenciesOf = std::function<std::vector<component::ID>(const component::ID&)>;
  static Result<std::vector<component::ID>> OrderOf(const std::vector<component::ID>& ids,
                                                    const DependenciesOf& deps_of);

 private:
  Extensions() = default;
  Error ComputeOrder();

  component::TelemetrySettings telemetry_;
  component::Extensions ext_map_;
  std::map<component::ID, std::shared_ptr<const componentstatus::InstanceID>> instance_ids_;
  std::vector<component::ID> order_;
  std::shared_ptr<status::Reporter> reporter_ = status::NewNopReporter();
};

}  // namespace quarnel::service::extensions
