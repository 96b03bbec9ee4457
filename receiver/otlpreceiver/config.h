// The OTLP receiver's configuration record.
//
//   receivers:
//     otlp:
//       protocols:
//         grpc:                          # gRPC server settings (configgrpc)
//           endpoint: localhost:4317
//         http:                          # HTTP server settings (confighttp), plus the routes
//           endpoint: localhost:4318
//           traces_url_path: /v1/traces
//           metrics_url_path: /v1/metrics
//           logs_url_path: /v1/logs
//
// Only a section written in the configuration starts its server; the
// profiles route is always "/v1development/profiles".
#pragma once

#include <string>
#include <string_view>

#include "cfgmap/conf.h"
#include "config/configgrpc/server.h"
#include "config/confighttp/server.h"
#include "config/configoptional/optional.h"
#include "internal/base/error.h"

namespace quarnel::otlpreceiver {

inline constexpr std::string_view kDefaultGRPCEndpoint = "localhost:4317";
inline constexpr std::string_view kDefaultHTTPEndpoint = "localhost:4318";
inline constexpr int64_t kDefaultGRPCReadBufferSize = 524288;
inline constexpr std::string_view kDefaultTracesURLPath = "/v1/traces";
inline constexpr std::string_view kDefaultMetricsURLPath = "/v1/metrics";
inline constexpr std::string_view kDefaultLogsURLPath = "/v1/logs";
inline constexpr std::string_view kProfilesURLPath = "/v1development/profiles";

// A route: decoded from any URL reference, of which only the path is kept,
// always with a leading "/".
class SanitizedURLPath {
 public:
  SanitizedURLPath() = default;
  explicit SanitizedURLPath(std::string path) : path_(std::move(path)) {}

  // "invalid HTTP URL path set for signal: <parser error>"
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return path_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct HTTPConfig {
  confighttp::ServerConfig server_config{};  // squashed
  SanitizedURLPath traces_url_path{};
  SanitizedURLPath metrics_url_path{};
  SanitizedURLPath logs_url_path{};

  static cfgmap::FieldList<HTTPConfig> Fields() {
    return {cfgmap::Field(",squash", &HTTPConfig::server_config, "ServerConfig"),
            cfgmap::Field("traces_url_path", &HTTPConfig::traces_url_path).Doc("URL path that takes traces."),
            cfgmap::Field("metrics_url_path", &HTTPConfig::metrics_url_path).Doc("URL path that takes metrics."),
            cfgmap::Field("logs_url_path", &HTTPConfig::logs_url_path).Doc("URL path that takes logs.")};
  }
};

struct Protocols {
  configoptional::Optional<configgrpc::ServerConfig> grpc{};
  configoptional::Optional<HTTPConfig> http{};

  static cfgmap::FieldList<Protocols> Fields() {
    return {cfgmap::Field("grpc", &Protocols::grpc).Doc("OTLP over gRPC; absent, not served."),
            cfgmap::Field("http", &Protocols::http).Doc("OTLP over HTTP; absent, not served.")};
  }
};

struct Config {
  Protocols protocols{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("protocols", &Config::protocols).Doc("The protocols served.").Required()};
  }
  // "must specify at least one protocol when using the OTLP receiver"
  Error Validate() const;
};

// The defaults: both sections held as defaults, not in force.
Config DefaultConfig();

}  // namespace quarnel::otlpreceiver
