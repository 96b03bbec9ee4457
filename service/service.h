// The running form of the configuration's service section. New assembles,
// in a fixed order, the service's own telemetry (resource, logger, meter
// provider, tracer provider), the status reporter, the pipeline graph, the
// extensions and the process metrics; Start starts extensions, hands them
// the configuration snapshot, starts the pipelines (exporters first,
// receivers last) and announces readiness; Shutdown undoes all of it,
// running every step whatever fails and joining the errors. A service is
// driven from one control thread and takes no lock of its own.
#pragma once

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "cfgmap/sources.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "service/extensions/extensions.h"
#include "service/internal/builders/builders.h"
#include "service/internal/host/host.h"
#include "service/internal/pipelinegraph/graph.h"
#include "service/internal/status/status.h"
#include "service/pipelines/config.h"
#include "service/selftelemetry/factory.h"

namespace quarnel::service {

// What the collector hands to New and Validate; the service keeps copies.
struct Settings {
  component::BuildInfo build_info{};
  // Absent in a dry run.
  std::shared_ptr<const extensioncapabilities::ConfigSnapshot> config_snapshot{};
  builders::ConfigMap receiver_configs{};
  builders::FactoryMap<receiver::Factory> receiver_factories{};
  builders::ConfigMap processor_configs{};
  builders::FactoryMap<processor::Factory> processor_factories{};
  builders::ConfigMap exporter_configs{};
  builders::FactoryMap<exporter::Factory> exporter_factories{};
  builders::ConfigMap connector_configs{};
  builders::FactoryMap<connector::Factory> connector_factories{};
  builders::ConfigMap extension_configs{};
  builders::FactoryMap<extension::Factory> extension_factories{};
  host::ModuleInfos module_infos{};
  // Where fatal component errors go; owned by the collector. Handing an
  // error over never blocks.
  std::shared_ptr<status::FatalErrors> async_errors{};
  // Optional; the standard construction when absent.
  selftelemetry::BuildLoggerFunc build_logger{};
  // Required.
  std::shared_ptr<selftelemetry::Factory> telemetry_factory{};
  // The sources of the configuration the component sections came from: an
  // error about building the pipelines names the source of its key. Empty
  // when unknown.
  cfgmap::SourceRef sources{};
};

// The service section.
struct Config {
  component::ConfigPtr telemetry{};         // handed unchanged to the telemetry factory
  std::vector<component::ID> extensions{};  // in configuration order
  pipelines::Config pipelines{};
};

// Registers the process metrics with the given telemetry settings.
using RegisterProcessMetricsFunc = std::function<Error(const component::TelemetrySettings&)>;

class Service {
 public:
  // On error no service exists and the telemetry New made is shut down.
  static Result<std::unique_ptr<Service>> New(const Context& ctx, const Settings& set, const Config& cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Error Start(const Context& ctx);
  Error Shutdown(const Context& ctx);
  Error UpdateReceivers(const Context& ctx, const std::set<component::ID>& changed,
                        builders::ConfigMap receiver_configs,
                        builders::FactoryMap<receiver::Factory> receiver_factories, pipelines::Config pipelines);

  // The service logger.
  const quarnel::Logger& Logger() const { return telemetry_.logger; }
  const std::shared_ptr<host::Host>& Host() const { return host_; }
  const component::TelemetrySettings& TelemetrySettings() const { return telemetry_; }

  // Builds the pipelines once, with telemetry that records nothing, and
  // orders the extensions by their configurations' dependencies; starts
  // nothing. The components built log their warnings (and anything
  // worse) to logger, as they would at start; nothing below warn level.
  static Error Validate(const Context& ctx, const Settings& set, const Config& cfg,
                        const quarnel::Logger& logger = quarnel::Logger::Nop());

  // Exposed for tests: the last step of New.
  static Error RegisterProcessMetrics(Service& s, std::string_view os_name, const RegisterProcessMetricsFunc& reg);

 private:
  Service() = default;
  Error InitGraph(const Context& ctx, const Config& cfg, const cfgmap::SourceRef& sources);
  Error InitExtensions(const Context& ctx, const std::vector<component::ID>& ids);

  component::BuildInfo build_info_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<const extensioncapabilities::ConfigSnapshot> config_snapshot_;
  std::function<Error(const Context&)> logger_shutdown_;
  std::shared_ptr<selftelemetry::MeterProvider> meter_provider_;
  std::shared_ptr<selftelemetry::TracerProvider> tracer_provider_;
  pipelinegraph::Settings graph_settings_;
  std::unique_ptr<pipelinegraph::Graph<>> graph_;
  std::unique_ptr<extensions::Extensions> extensions_;
};

// Both gates service.partialReload and service.partialReloadReceivers on.
bool ReceiverPartialReloadEnabled();

}  // namespace quarnel::service
