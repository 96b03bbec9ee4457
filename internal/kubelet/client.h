// A client of one kubelet's HTTP API, in the four ways clusters let an agent
// in: "tls" (a client certificate), "serviceAccount" (the pod's bearer
// token over TLS), "none" (the read-only port, plain HTTP) and "kubeConfig"
// (through the API server's node proxy with the kubeconfig's credentials).
//
//   Result<std::unique_ptr<ClientProvider>> p = NewClientProvider(endpoint, cfg, logger);
//   Result<std::shared_ptr<Client>> c = (*p)->BuildClient();
//   Result<std::string> body = (*c)->Get(ctx, "/stats/summary");   // ctx bounds the request
//
// Endpoints: "host:port" gets the mode's scheme; an empty endpoint is the
// machine's host name on port 10250 (https) or 10255 (http, "none"). For
// "kubeConfig" the endpoint is a node name: requests go to
// <API server>/api/v1/nodes/<node>/proxy/<path>.
//
// Credentials never travel in clear: "tls" and "serviceAccount" refuse an
// http:// endpoint. The bearer token is read again about once a minute, so
// a rotated token is used from then on. A body is read up to kMaxBodyBytes;
// error texts quote at most kMaxQuotedBody bytes of it.
//
// Texts: "AuthType [%s] not supported", "unable to get hostname for default
// endpoint: %w", "cert path %s could not be read: %w",
// "X509_STORE_add_cert failed" (a CA file without a certificate), "unable to
// read token file %s: %w", "failed to read Kubelet response body: %w",
// "kubelet request GET %s failed - %q, response: %q",
// "kubelet response body larger than %d bytes", "auth_type %s sends
// credentials: refusing the plain-text endpoint %s"; the warnings "Kubelet
// endpoint not defined, using default endpoint <endpoint>" and
// "insecure_skip_verify is set: the kubelet's certificate is not verified".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cfgmap/conf.h"
#include "config/configtls/configtls.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/k8sclient/config.h"

namespace quarnel::kubelet {

inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
inline constexpr size_t kMaxQuotedBody = 1024;

// The cluster API settings, their keys at the level of the record that
// embeds them.
struct APIConfig : k8sclient::APIConfig {
  static cfgmap::FieldList<APIConfig> Fields();
};

// The connection settings; every key at the level of the record that embeds
// them. Of the TLS keys only ca_file, cert_file and key_file reach the
// kubelet connection.
struct ClientConfig {
  APIConfig api_config{};
  configtls::Config tls{};
  bool insecure_skip_verify = false;

  static cfgmap::FieldList<ClientConfig> Fields();
};

// What the process environment supplies; tests replace it.
struct ClientOptions {
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // The machine's host name (empty function: gethostname).
  std::function<Result<std::string>()> hostname{};
  // How often the bearer token file is read again.
  std::chrono::milliseconds token_refresh{60000};
  k8sclient::Environment environment = k8sclient::Environment::FromProcess();
};

class Client {
 public:
  virtual ~Client() = default;
  // One GET of path below the base URL; the body when the status is 200.
  virtual Result<std::string> Get(const Context& ctx, std::string_view path) = 0;
  // The base URL every path is joined to.
  virtual const std::string& BaseURL() const = 0;
};

class ClientProvider {
 public:
  virtual ~ClientProvider() = default;
  virtual Result<std::shared_ptr<Client>> BuildClient() = 0;
};

Result<std::unique_ptr<ClientProvider>> NewClientProvider(std::string_view endpoint, const ClientConfig& cfg,
                                                          const Logger& logger, const ClientOptions& opts = {});

// base and path joined with one slash between them ("https://h:1/a/" and
// "/b" give "https://h:1/a/b").
std::string JoinURLPath(std::string_view base, std::string_view path);

// The endpoint with its scheme: unchanged when it has one, else https://
// or http:// in front; empty: the host name on the mode's default port
// (logged as a warning).
Result<std::string> BuildEndpoint(std::string_view endpoint, bool https, const Logger& logger,
                                  const ClientOptions& opts = {});

}  // namespace quarnel::kubelet
