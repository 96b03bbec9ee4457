// The status-driven health check: every component status event goes into
// an aggregator (held back until the service reports all pipelines ready,
// except "starting" events), served as JSON over HTTP (status and
// configuration routes) and as the standard gRPC health service.
//
//   auto ext = NewHealthCheckExtension(cfg.shared, set);   // use_v2 set
//   ext->Start(ctx, host);  ...  ComponentStatusChanged(source, event)  ...  ext->Ready();
//
// Texts: "Starting health check extension V2" (debug),
// "discarding event received after shutdown" (info), "could not marshal
// config" (warn), gRPC: "Service not found.", "Server shutting down.",
// "Error sending; stream terminated.", "Stream has ended.",
// "method List not implemented".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/componentstatus/status.h"
#include "extension/extension.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "extension/healthcheckextension/config.h"
#include "internal/base/plain.h"
#include "internal/grpc/health.h"
#include "internal/grpc/server.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"
#include "pkg/status/status.h"

namespace quarnel::healthcheckextension {

// Compact JSON of a plain value: map keys sorted, "<", ">" and "&" escaped
// as \u003c, \u003e, \u0026, bytes as Base64 text. Fails on a non-finite
// number or a value of no plain kind.
Result<std::string> EncodePlainJSON(const Plain& value);

// HTTP status of a node's status: 200 for OK and the non-fatal errors, 500
// for a fatal error, 503 otherwise.
int StatusCode(componentstatus::Status s);

// gRPC serving status of a node's status.
grpc::ServingStatus ServingStatusOf(componentstatus::Status s);

// The status JSON of a node: "start_time" (outermost only), "healthy",
// "status", "error", "status_time", "attributes", "components". healthy
// decides each node's "healthy" member (all true when unset).
struct SerializeOptions {
  std::optional<std::chrono::system_clock::time_point> start_time{};
  std::function<bool(const status::Event&)> healthy{};
  bool include_attributes = false;
};
Result<std::string> SerializeStatus(const status::AggregateStatus& node, SerializeOptions opts);

// The health predicate of the component_health rules at now.
bool IsHealthy(const ComponentHealthConfig& rules, const status::Event& event,
               std::chrono::system_clock::time_point now);

// The HTTP side: the status route and the configuration route.
class StatusHTTPServer : public extension::Extension, public extensioncapabilities::ConfigSnapshotWatcher {
 public:
  StatusHTTPServer(HTTPConfig config, std::optional<ComponentHealthConfig> rules,
                   component::TelemetrySettings telemetry, std::shared_ptr<status::Aggregator> aggregator);
  ~StatusHTTPServer() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  Error NotifyConfigSnapshot(const Context& ctx,
                             std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) override;

  // The router's routing error, if any, is returned by Start.
 private:
  void ServeStatus(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);
  void ServeConfig(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);

  component::TelemetrySettings telemetry_;
  HTTPConfig http_config_;
  std::optional<ComponentHealthConfig> rules_;
  std::chrono::system_clock::time_point start_time_;
  std::shared_ptr<status::Aggregator> aggregator_;
  nethttp::HandlerPtr mux_;
  Error route_err_;
  std::mutex mu_;
  std::shared_ptr<const std::string> colconf_;
  std::unique_ptr<httpserver::Server> http_server_;
};

// The gRPC side: grpc.health.v1.Health answered from the aggregator.
class HealthGRPCServer : public extension::Extension, public std::enable_shared_from_this<HealthGRPCServer> {
 public:
  HealthGRPCServer(GRPCConfig config, ComponentHealthConfig rules, component::TelemetrySettings telemetry,
                   std::shared_ptr<status::Aggregator> aggregator);
  ~HealthGRPCServer() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  grpc::ServingStatus ToServingStatus(const status::Event& event, std::chrono::system_clock::time_point now) const;
  Result<grpc::ServingStatus> Check(std::string_view service) const;
  Error Watch(const Context& ctx, std::string_view service, grpc::ServerStream& out);

  // The bound port once started (for tests).
  int Port() const { return port_; }

 private:
  grpc::ServiceDesc Desc();

  GRPCConfig config_;
  ComponentHealthConfig rules_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<status::Aggregator> aggregator_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::thread serving_;  // serves until the server stops
  int port_ = 0;
};

class HealthCheckExtension : public extension::Extension,
                             public componentstatus::Watcher,
                             public extensioncapabilities::PipelineWatcher,
                             public extensioncapabilities::ConfigSnapshotWatcher {
 public:
  HealthCheckExtension(SharedConfig config, const extension::Settings& set);
  ~HealthCheckExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  void ComponentStatusChanged(const componentstatus::InstanceID& source, const componentstatus::Event& event) override;
  Error NotifyConfigSnapshot(const Context& ctx,
                             std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) override;
  Error Ready() override;
  Error NotReady() override;

  const std::shared_ptr<status::Aggregator>& Aggregator() const { return aggregator_; }

 private:
  SharedConfig config_;
  component::TelemetrySettings telemetry_;
  componentstatus::InstanceID self_;
  std::shared_ptr<status::Aggregator> aggregator_;
  std::vector<std::shared_ptr<extension::Extension>> subcomponents_;
  std::mutex mu_;  // the event hand-over: pending events, ready, closed
  std::vector<std::pair<componentstatus::InstanceID, componentstatus::Event>> pending_;
  bool ready_ = false;
  bool closed_ = false;
  std::shared_ptr<component::Host> host_;
  std::once_flag shutdown_once_;
};

std::shared_ptr<HealthCheckExtension> NewHealthCheckExtension(SharedConfig config, const extension::Settings& set);

}  // namespace quarnel::healthcheckextension
