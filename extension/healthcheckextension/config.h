// The health_check extension's configuration: the legacy keys at the top
// level (HTTP server settings, `path`, `response_body`,
// `check_collector_pipeline`, `use_v2`) and the sections `http`, `grpc` and
// `component_health` of the status-driven implementation.
//
// Texts:
//   "http endpoint required"   "grpc endpoint required"
//   "path must start with /"   "must specify at least one protocol"
//   "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. Either remove
//    the v2 config fields or enable the feature gate with:
//    --feature-gates=+extension.healthcheck.useComponentStatus"   (one line)
#pragma once

#include <cstdint>
#include <string>

#include "cfgmap/codec.h"
#include "cfgmap/duration.h"
#include "config/configgrpc/server.h"
#include "config/confighttp/server.h"
#include "config/configoptional/optional.h"
#include "featuregate/registry.h"
#include "internal/base/error.h"

namespace quarnel::healthcheckextension {

// "extension.healthcheck.useComponentStatus" (Alpha): selects the
// implementation driven by component status events. Registers on first call.
const featuregate::Gate& UseComponentStatusGate();

inline constexpr int kDefaultHTTPPort = 13133;
inline constexpr int kDefaultGRPCPort = 13132;

struct ResponseBodyConfig {
  std::string healthy{};
  std::string unhealthy{};

  static cfgmap::FieldList<ResponseBodyConfig> Fields() {
    return {cfgmap::Field("healthy", &ResponseBodyConfig::healthy)
                .Doc("Body of the answer while healthy; empty sends the default."),
            cfgmap::Field("unhealthy", &ResponseBodyConfig::unhealthy)
                .Doc("Body of the answer while unhealthy; empty sends the default.")};
  }
};

// Accepted and kept for old configurations; nothing reads it. Decoding it
// enabled warns "check_collector_pipeline is enabled but has no effect:
// exporter failures do not change the health answer" (a decoding warning:
// logged at start and printed by `validate`).
struct CheckCollectorPipelineConfig {
  bool enabled = false;
  std::string interval = "5m";
  int64_t exporter_failure_threshold = 5;

  static cfgmap::FieldList<CheckCollectorPipelineConfig> Fields() {
    return {
        cfgmap::Field("enabled", &CheckCollectorPipelineConfig::enabled)
            .Doc("Accepted for old configurations and ignored: exporter failures never change the answer. "
                 "Enabling it gives a warning, at start and from `validate`."),
        cfgmap::Field("interval", &CheckCollectorPipelineConfig::interval).Doc("Accepted and ignored (see enabled)."),
        cfgmap::Field("exporter_failure_threshold", &CheckCollectorPipelineConfig::exporter_failure_threshold)
            .Doc("Accepted and ignored (see enabled).")};
  }
  Error Unmarshal(cfgmap::Conf& conf);
};

struct LegacyConfig {
  confighttp::ServerConfig server_config{};
  std::string path = "/";
  configoptional::Optional<ResponseBodyConfig> response_body{};
  CheckCollectorPipelineConfig check_collector_pipeline{};  // always present, with its defaults
  bool use_v2 = false;

  static cfgmap::FieldList<LegacyConfig> Fields() {
    return {cfgmap::Field(",squash", &LegacyConfig::server_config, "ServerConfig"),
            cfgmap::Field("path", &LegacyConfig::path).Doc("URL path of the health endpoint."),
            cfgmap::Field("response_body", &LegacyConfig::response_body)
                .Doc("Fixed bodies of the healthy and unhealthy answers."),
            cfgmap::Field("check_collector_pipeline", &LegacyConfig::check_collector_pipeline)
                .Doc("Exporter failure check of old configurations: accepted, has no effect."),
            cfgmap::Field("use_v2", &LegacyConfig::use_v2)
                .Doc("Serve the per-component status of the v2 settings (http, grpc) instead of the single endpoint.")};
  }
};

// One route of the status-driven HTTP server.
struct PathConfig {
  bool enabled = false;
  std::string path{};
  bool include_attributes = false;  // read for the status route only

  static cfgmap::FieldList<PathConfig> Fields() {
    return {cfgmap::Field("enabled", &PathConfig::enabled).Doc("Serve this path."),
            cfgmap::Field("path", &PathConfig::path).Doc("URL path it is served on."),
            cfgmap::Field("include_attributes", &PathConfig::include_attributes)
                .Doc("Add the components' attributes to the status answer.")};
  }
};

// The `http` section.
struct HTTPConfig {
  confighttp::ServerConfig server_config{};
  PathConfig config{};
  PathConfig status{};

  static cfgmap::FieldList<HTTPConfig> Fields() {
    return {cfgmap::Field(",squash", &HTTPConfig::server_config, "ServerConfig"),
            cfgmap::Field("config", &HTTPConfig::config).Doc("Path that serves the agent's effective configuration."),
            cfgmap::Field("status", &HTTPConfig::status)
                .Doc("Path that serves the status of the agent and its pipelines.")};
  }
};

// The `grpc` section.
struct GRPCConfig {
  configgrpc::ServerConfig server_config{};

  static cfgmap::FieldList<GRPCConfig> Fields() {
    return {cfgmap::Field(",squash", &GRPCConfig::server_config, "ServerConfig")};
  }
};

// The `component_health` section: which errors make a component unhealthy.
struct ComponentHealthConfig {
  bool include_permanent_errors = false;
  bool include_recoverable_errors = false;
  cfgmap::Duration recovery_duration{};

  bool Enabled() const { return include_permanent_errors || include_recoverable_errors; }

  static cfgmap::FieldList<ComponentHealthConfig> Fields() {
    return {cfgmap::Field("include_permanent_errors", &ComponentHealthConfig::include_permanent_errors)
                .Doc("Count a component with a permanent error as unhealthy."),
            cfgmap::Field("include_recoverable_errors", &ComponentHealthConfig::include_recoverable_errors)
                .Doc("Count a component with a recoverable error as unhealthy once it lasts past recovery_duration."),
            cfgmap::Field("recovery_duration", &ComponentHealthConfig::recovery_duration)
                .Doc("Time a recoverable error may last before it counts as unhealthy.")};
  }
};

// The defaults a present `http` / `grpc` section starts from.
HTTPConfig DefaultHTTPConfig();
GRPCConfig DefaultGRPCConfig();

// The configuration shared by both implementations.
struct SharedConfig {
  LegacyConfig legacy{};
  configoptional::Optional<GRPCConfig> grpc{};
  configoptional::Optional<HTTPConfig> http{};
  configoptional::Optional<ComponentHealthConfig> component_health{};

  static cfgmap::FieldList<SharedConfig> Fields() {
    return {cfgmap::Field(",squash", &SharedConfig::legacy, "LegacyConfig"),
            cfgmap::Field("grpc", &SharedConfig::grpc)
                .Doc("The v2 gRPC health service (grpc.health.v1); absent, not served."),
            cfgmap::Field("http", &SharedConfig::http).Doc("The v2 HTTP status endpoints; absent, not served."),
            cfgmap::Field("component_health", &SharedConfig::component_health)
                .Doc("Which component errors make the answer unhealthy.")};
  }

  // "http endpoint required", "path must start with /" for the legacy keys
  // when use_v2 is false; "must specify at least one protocol", "http
  // endpoint required", "path must start with /", "grpc endpoint required"
  // for the sections when it is true.
  Error Validate() const;
};

// The extension's configuration record.
struct Config {
  SharedConfig shared{};

  static cfgmap::FieldList<Config> Fields() { return {cfgmap::Field(",squash", &Config::shared, "Config")}; }

  // The gate message when `http` or `grpc` is present while the gate is off.
  Error Validate() const;
};

Config DefaultConfig();

}  // namespace quarnel::healthcheckextension
