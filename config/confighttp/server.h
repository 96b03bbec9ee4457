// HTTP server settings: the record every listening HTTP component embeds,
// and the two operations that turn it into a listener and a running server.
//
//   confighttp::ServerConfig cfg = confighttp::NewDefaultServerConfig();  // then decoded over
//   Result<httpserver::Listener> l = cfg.ToListener(ctx);
//   Result<std::unique_ptr<httpserver::Server>> srv =
//       cfg.ToServer(ctx, &host_extensions, telemetry_settings, handler, {.err_handler = ...});
//   (*srv)->Serve(std::move(*l));   ...   (*srv)->Shutdown();
//
// A request passes, outermost first: client information, instrumentation,
// response headers, CORS, authentication, the raw body limit, content
// decoding, the middlewares in list order, the component's handler.
//
// Texts:
//   "'idle_timeout' is deprecated; use 'keepalive::idle_timeout' instead"
//   "'keep_alives_enabled' is deprecated; set 'keepalive::enabled' to false to disable keep-alives"
//   "confighttp.ServerConfig: cannot use deprecated keepalive fields (idle_timeout, keep_alives_enabled)
//    alongside the 'keepalive' section; migrate to the 'keepalive' section"   (one line)
//   "middlewares were configured but this component or its host does not support extensions"
//   "authentication was configured but this component or its host does not support extensions"
//   "The CORS configuration specifies allowed headers but no allowed origins, and is therefore ignored." (warn log)
//
// Safety rules of this implementation:
//   - `request_params` never replaces a header the request already carries
//     (any letter case): a query string cannot override the credentials a
//     client or a proxy put in a header.
//   - CORS never answers with credentials allowed to an origin matched only
//     by the "*" rule: such an origin gets "Access-Control-Allow-Origin: *"
//     without "Access-Control-Allow-Credentials".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "config/configauth/configauth.h"
#include "config/confighttp/compression.h"
#include "config/configmiddleware/configmiddleware.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "extension/references.h"
#include "featuregate/registry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"

namespace quarnel::confighttp {

// "pkg.confighttp.PrioritizeNewKeepalive" (Beta): decides how keep-alive
// keys of client and server settings are decoded. Registers on first call.
const featuregate::Gate& PrioritizeNewKeepaliveGate();

// The body limit a server gets when its settings give none (20 MiB).
inline constexpr int64_t kDefaultMaxRequestBodySize = 20971520;

struct AuthConfig {
  configauth::Config authenticator_config{};  // squashed: "authenticator"
  std::vector<std::string> request_params{};

  static cfgmap::FieldList<AuthConfig> Fields() {
    return {cfgmap::Field(",squash", &AuthConfig::authenticator_config, "Config"),
            cfgmap::Field("request_params", &AuthConfig::request_params)
                .Doc("Query parameters handed to the authenticator with the headers.")};
  }
};

struct CORSConfig {
  std::vector<std::string> allowed_headers{};
  std::vector<std::string> allowed_origins{};
  std::vector<std::string> exposed_headers{};
  int64_t max_age = 0;

  static cfgmap::FieldList<CORSConfig> Fields() {
    return {cfgmap::Field("allowed_headers", &CORSConfig::allowed_headers)
                .Doc("Request headers a cross-origin request may send, besides the simple ones."),
            cfgmap::Field("allowed_origins", &CORSConfig::allowed_origins)
                .Doc("Origins allowed to send cross-origin requests; wildcards allowed; empty turns CORS off."),
            cfgmap::Field("exposed_headers", &CORSConfig::exposed_headers)
                .Doc("Response headers a browser may show to a cross-origin caller."),
            cfgmap::Field("max_age", &CORSConfig::max_age).Doc("Seconds a browser may cache a preflight answer.")};
  }
};

struct KeepaliveServerConfig {
  cfgmap::Duration idle_timeout{};
  static cfgmap::FieldList<KeepaliveServerConfig> Fields() {
    return {cfgmap::Field("idle_timeout", &KeepaliveServerConfig::idle_timeout)
                .Doc("Close a kept-alive connection idle for this long.")};
  }
};

// What a server's error replies (400 and 401 of the chain) go through.
using ErrorHandler = std::function<void(nethttp::ResponseWriter&, nethttp::ServerRequest&, std::string_view, int)>;

struct ToServerOptions {
  ErrorHandler err_handler{};                 // unset: the plain error reply
  std::map<std::string, Decoder> decoders{};  // extra content decoders by encoding name
  httpserver::Options core{};                 // threads and limits of the server core (handler, timeouts and
                                              // keep-alive are set from the settings)
};

struct ServerConfig {
  confignet::AddrConfig net_addr;
  configoptional::Optional<AuthConfig> auth;
  std::optional<std::vector<std::string>> compression_algorithms;  // nullopt: never set
  configoptional::Optional<CORSConfig> cors;
  cfgmap::Duration idle_timeout{};
  bool include_metadata = false;
  bool keep_alives_enabled = false;
  configoptional::Optional<KeepaliveServerConfig> keepalive;
  int64_t max_request_body_size = 0;
  std::vector<configmiddleware::Config> middlewares;
  cfgmap::Duration read_header_timeout{};
  cfgmap::Duration read_timeout{};
  configopaque::MapList response_headers;
  configoptional::Optional<configtls::ServerConfig> tls;
  cfgmap::Duration write_timeout{};
  // Deprecation warnings collected by Unmarshal, logged by ToServer.
  std::vector<std::string> warnings{};

  static cfgmap::FieldList<ServerConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  // Encodes the record with one description of keep-alives: when the
  // keepalive section decides them, the deprecated keys that decoding would
  // refuse beside it, or move into it, are left out.
  Error Marshal(cfgmap::Conf& conf) const;
  // A TCP `endpoint`, when given, has a form a listener can bind
  // (confignet::ValidateListenEndpoint); an empty one is left to the
  // component, which may require one or fill in its own.
  Error Validate() const;
  // `auth::authenticator` names a server authenticator the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;

  // The listener on `endpoint`; with `tls`, every connection is served TLS
  // with ALPN "h2" then "http/1.1", and a certificate reload that fails is
  // logged to `logger`.
  Result<httpserver::Listener> ToListener(const Context& ctx, const Logger& logger = Logger()) const;

  // Builds the handler chain and the server. Writes the default body limit
  // and encodings back into this record. extensions: the host's, or null
  // when the component has none.
  Result<std::unique_ptr<httpserver::Server>> ToServer(const Context& ctx, const component::Extensions* extensions,
                                                       const component::TelemetrySettings& settings,
                                                       nethttp::HandlerPtr handler, ToServerOptions opts = {});
};

ServerConfig NewDefaultServerConfig();

// The client address of "host:port" or "host": an IPv4 or IPv6 address, or
// nullopt for anything else (names, zones, Unix socket paths).
std::optional<std::string> ParseIP(std::string_view remote_addr);

// The span name of a request: the method for the nine standard methods,
// else "HTTP"; then " " and the route when one is known.
std::string SpanName(std::string_view method, std::string_view route);

}  // namespace quarnel::confighttp
