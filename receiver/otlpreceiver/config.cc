/*
 * Supplies the OTLP receiver's defaults, cleans its URL paths and checks that a protocol is in
 * force. DefaultConfig holds both sections as mere defaults, so Validate refuses its result until
 * one of them is made present.
 */
#include "receiver/otlpreceiver/config.h"

#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::otlpreceiver {

Error SanitizedURLPath::UnmarshalText(std::string_view text) {
  Result<parseutils::URL> u = parseutils::ParseURL(text);
  if (!u.ok()) return Errorf("invalid HTTP URL path set for signal: {}", u.error());
  std::string path = u->path;
  // "custom/logs" becomes "/custom/logs" and an empty path becomes "/". A failed parse has
  // returned before this, leaving path_ as it was.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  path_ = std::move(path);
  return {};
}

Error Config::Validate() const {
  if (!protocols.grpc.HasValue() && !protocols.http.HasValue()) {
    return Error::New("must specify at least one protocol when using the OTLP receiver");
  }
  return {};
}

Config DefaultConfig() {
  configgrpc::ServerConfig grpc = configgrpc::NewDefaultServerConfig();
  grpc.net_addr.endpoint = std::string(kDefaultGRPCEndpoint);
  grpc.read_buffer_size = kDefaultGRPCReadBufferSize;

  HTTPConfig http;
  http.server_config = confighttp::NewDefaultServerConfig();
  http.server_config.net_addr.endpoint = std::string(kDefaultHTTPEndpoint);
  http.server_config.tls = {};
  http.server_config.write_timeout = {};
  http.server_config.read_header_timeout = {};
  // This constructor stores the text unchecked, so the constants must bring their own leading "/".
  http.traces_url_path = SanitizedURLPath(std::string(kDefaultTracesURLPath));
  http.metrics_url_path = SanitizedURLPath(std::string(kDefaultMetricsURLPath));
  http.logs_url_path = SanitizedURLPath(std::string(kDefaultLogsURLPath));

  Config cfg;
  // Held this way, HasValue stays false while the values wait for the section to appear.
  cfg.protocols.grpc = configoptional::Optional<configgrpc::ServerConfig>::Default(std::move(grpc));
  cfg.protocols.http = configoptional::Optional<HTTPConfig>::Default(std::move(http));
  return cfg;
}

}  // namespace quarnel::otlpreceiver
