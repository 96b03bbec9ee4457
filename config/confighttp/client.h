// HTTP client settings: the record a component embeds to describe an
// outgoing HTTP connection, and the client built from it.
//
//   confighttp::ClientConfig cfg = confighttp::NewDefaultClientConfig();
//   // decoded from the component's section, validated by the walk
//   Result<std::unique_ptr<confighttp::Client>> c = cfg.ToClient(ctx, &host->GetExtensions(), set.telemetry);
//   nethttp::Request req{.method = "POST", .url = cfg.endpoint + "/v1/logs"};
//   Result<std::unique_ptr<nethttp::Response>> r = (*c)->Do(req);
//
// A request passes, outermost first: instrumentation, compression, headers,
// authentication, the middlewares in listed order, then the transport
// (client_transport.h). `timeout` bounds each whole request, reading the
// answer included.
//
// Texts:
//   "unsupported parameters {Level:<n>} for compression type \"<type>\""
//   "confighttp.ClientConfig: cannot use deprecated keepalive fields (...) alongside the 'keepalive' section; ..."
//   "middlewares were configured but this component or its host does not support extensions"
//   "authentication was configured but this component or its host does not support extensions"
//   "failed to configure http2 transport: <error>"
//   "parse \"<proxy_url>\": <reason>" (password masked)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "component/component.h"
#include "config/configauth/configauth.h"
#include "config/configcompression/compression.h"
#include "config/confighttp/client_transport.h"
#include "config/confighttp/compression.h"
#include "config/confighttp/redirect.h"
#include "config/configmiddleware/configmiddleware.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "extension/references.h"
#include "featuregate/registry.h"
#include "internal/base/context.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::confighttp {

// "pkg.confighttp.PrioritizeNewKeepalive": registered on first call.
const featuregate::Gate& PrioritizeNewKeepaliveGate();

struct CookiesConfig {
  static cfgmap::FieldList<CookiesConfig> Fields() { return {}; }
};

struct KeepaliveClientConfig {
  cfgmap::Duration idle_conn_timeout{};  // 0: idle connections stay open
  int max_idle_conns = 0;                // 0: no limit
  int max_idle_conns_per_host = 0;       // 0: the platform default

  static cfgmap::FieldList<KeepaliveClientConfig> Fields();
  friend bool operator==(const KeepaliveClientConfig&, const KeepaliveClientConfig&) = default;
};

class Client;

struct ClientConfig {
  configoptional::Optional<configauth::Config> auth{};
  configcompression::Type compression{};
  configcompression::CompressionParams compression_params{};
  configoptional::Optional<CookiesConfig> cookies{};
  bool disable_keep_alives = false;  // deprecated
  std::string endpoint{};
  bool force_attempt_http2 = false;
  configopaque::MapList headers{};
  cfgmap::Duration http2_ping_timeout{};
  cfgmap::Duration http2_read_idle_timeout{};
  cfgmap::Duration idle_conn_timeout{};  // deprecated
  configoptional::Optional<KeepaliveClientConfig> keepalive{};
  int max_conns_per_host = 0;
  int max_idle_conns = 0;           // deprecated
  int max_idle_conns_per_host = 0;  // deprecated
  std::vector<configmiddleware::Config> middlewares{};
  std::string proxy_url{};
  int read_buffer_size = 0;
  cfgmap::Duration timeout{};
  configtls::ClientConfig tls{};
  int write_buffer_size = 0;

  // Warnings collected by decoding, logged by ToClient.
  std::vector<std::string> deprecation_warnings{};

  static cfgmap::FieldList<ClientConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  // Encodes the record with one description of connection reuse: with the
  // keepalive section in force, the deprecated keys that would clash with
  // it on decoding are left out.
  Error Marshal(cfgmap::Conf& conf) const;
  Error Validate() const;
  // `auth::authenticator` names an HTTP client authenticator the service
  // runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;

  // extensions: the running extensions, or null when the component or its
  // host has none. Stores the codec's default level (-1) in place of level 0
  // when compressing.
  Result<std::unique_ptr<Client>> ToClient(const Context& ctx, const component::Extensions* extensions,
                                           const component::TelemetrySettings& set);
};

ClientConfig NewDefaultClientConfig();

// The client ToClient builds: the outermost stage, the time-out and the
// transport it ends in.
class Client {
 public:
  Client(std::shared_ptr<nethttp::RoundTripper> stages, std::shared_ptr<Transport> transport, cfgmap::Duration timeout)
      : stages_(std::move(stages)), transport_(std::move(transport)), timeout_(timeout) {}

  // Sends req through every stage; with a time-out, the request's context
  // gets that deadline, which also bounds reading the answer's body.
  Result<std::unique_ptr<nethttp::Response>> Do(nethttp::Request& req) const;
  // As Do, following redirects as FollowRedirects does; the time-out
  // bounds the whole chain.
  Result<std::unique_ptr<nethttp::Response>> DoFollowingRedirects(nethttp::Request& req) const;

  const std::shared_ptr<nethttp::RoundTripper>& Stages() const { return stages_; }
  const std::shared_ptr<Transport>& GetTransport() const { return transport_; }
  cfgmap::Duration Timeout() const { return timeout_; }

 private:
  std::shared_ptr<nethttp::RoundTripper> stages_;
  std::shared_ptr<Transport> transport_;
  cfgmap::Duration timeout_;
};

// ---- stages ----

class HeaderRoundTripper final : public nethttp::RoundTripper {
 public:
  HeaderRoundTripper(std::shared_ptr<nethttp::RoundTripper> transport, configopaque::MapList headers)
      : transport_(std::move(transport)), headers_(std::move(headers)) {}
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override;

 private:
  std::shared_ptr<nethttp::RoundTripper> transport_;
  configopaque::MapList headers_;
};

class CompressRoundTripper final : public nethttp::RoundTripper {
 public:
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override;

 private:
  friend Result<std::shared_ptr<CompressRoundTripper>> NewCompressRoundTripper(
      std::shared_ptr<nethttp::RoundTripper>, const configcompression::Type&,
      const configcompression::CompressionParams&);
  CompressRoundTripper() = default;
  std::shared_ptr<nethttp::RoundTripper> rt_;
  configcompression::Type compression_type_;
  configcompression::CompressionParams compression_params_;
  std::shared_ptr<Compressor> compressor_;
};

// Fails with the compressor lookup's error.
Result<std::shared_ptr<CompressRoundTripper>> NewCompressRoundTripper(
    std::shared_ptr<nethttp::RoundTripper> rt, const configcompression::Type& compression_type,
    const configcompression::CompressionParams& compression_params);

}  // namespace quarnel::confighttp
