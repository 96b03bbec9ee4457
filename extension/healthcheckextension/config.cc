/*
 * Supplies the defaults and validity checks of the health_check configuration and registers the
 * feature gate they depend on. DefaultConfig leaves the http and grpc sections unset but holding
 * their defaults, and both Validate methods detect a section by a non-null Get().
 * SharedConfig::Validate follows use_v2 to check either the legacy keys or the sections, while
 * Config::Validate ties the sections to the gate.
 */
#include "extension/healthcheckextension/config.h"

#include <fmt/format.h>

namespace quarnel::healthcheckextension {

namespace {

constexpr std::string_view kGateMessage =
    "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. Either remove the v2 "
    "config fields or enable the feature gate with: --feature-gates=+extension.healthcheck.useComponentStatus";

Error PathError(const std::string& path) {
  // The empty test comes first because front() on an empty string is undefined. "status" is
  // refused, "/status" passes.
  if (path.empty() || path.front() != '/') return Error::New("path must start with /");
  return {};
}

}  // namespace

Error CheckCollectorPipelineConfig::Unmarshal(cfgmap::Conf& conf) {
  // Decoding has to come first: the test below reads the value it has just filled in.
  if (Error err = conf.Unmarshal(this)) return err;
  if (enabled) {
    cfgmap::AddDecodeWarning(
        {"check_collector_pipeline is enabled but has no effect: exporter failures do not change the health answer",
         {{"key", cfgmap::WarningKeyPath("enabled")}}});
  }
  return {};
}

const featuregate::Gate& UseComponentStatusGate() {
  // Initialisation of a function-local static runs once even with concurrent callers, so the ID is
  // registered a single time however often this is called.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "extension.healthcheck.useComponentStatus", featuregate::Stage::Alpha,
      {.description = "Switch to the shared healthcheck implementation powered by component status events",
       .from_version = "v0.142.0"});
  return gate;
}

HTTPConfig DefaultHTTPConfig() {
  HTTPConfig c;
  c.server_config = confighttp::NewDefaultServerConfig();
  c.server_config.net_addr.endpoint = fmt::format("localhost:{}", kDefaultHTTPPort);
  c.server_config.net_addr.transport = "tcp";
  c.status = {.enabled = true, .path = "/status", .include_attributes = false};
  c.config = {.enabled = false, .path = "/config", .include_attributes = false};
  return c;
}

GRPCConfig DefaultGRPCConfig() {
  GRPCConfig c;
  c.server_config.net_addr.endpoint = fmt::format("localhost:{}", kDefaultGRPCPort);
  c.server_config.net_addr.transport = "tcp";
  c.server_config.keepalive = configoptional::Optional<configgrpc::KeepaliveServerConfig>::Some(
      configgrpc::NewDefaultKeepaliveServerConfig());
  return c;
}

Error SharedConfig::Validate() const {
  // With use_v2 false the sections are not looked at, even when present.
  if (!legacy.use_v2) {
    if (legacy.server_config.net_addr.endpoint.empty()) return Error::New("http endpoint required");
    return PathError(legacy.path);
  }
  if (grpc.Get() == nullptr && http.Get() == nullptr) return Error::New("must specify at least one protocol");
  if (const HTTPConfig* h = http.Get()) {
    if (h->server_config.net_addr.endpoint.empty()) return Error::New("http endpoint required");
    // The path of a disabled route is not checked, so a route that is off may keep a malformed
    // one.
    if (h->status.enabled) {
      if (Error err = PathError(h->status.path)) return err;
    }
    if (h->config.enabled) {
      if (Error err = PathError(h->config.path)) return err;
    }
  }
  if (const GRPCConfig* g = grpc.Get()) {
    if (g->server_config.net_addr.endpoint.empty()) return Error::New("grpc endpoint required");
  }
  return {};
}

Error Config::Validate() const {
  if (!UseComponentStatusGate().IsEnabled() && (shared.http.Get() != nullptr || shared.grpc.Get() != nullptr)) {
    return Error::New(std::string(kGateMessage));
  }
  return {};
}

Config DefaultConfig() {
  Config c;
  c.shared.legacy.server_config = confighttp::NewDefaultServerConfig();
  c.shared.legacy.server_config.net_addr.endpoint = fmt::format("localhost:{}", kDefaultHTTPPort);
  c.shared.legacy.server_config.net_addr.transport = "tcp";
  // Default, unlike Some, keeps the section absent until the configuration names it. With Some
  // here, Config::Validate would refuse the untouched default configuration while the gate is off.
  c.shared.http = configoptional::Optional<HTTPConfig>::Default(DefaultHTTPConfig());
  c.shared.grpc = configoptional::Optional<GRPCConfig>::Default(DefaultGRPCConfig());
  return c;
}

}  // namespace quarnel::healthcheckextension
