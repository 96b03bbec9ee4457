// What the local Consul agent says about its node: name, datacenter, node
// ID and the node metadata of the allowed keys, from one self-description
// request (`GET /v1/agent/self`) bound to the caller's context.
//
// Client settings start from the standard CONSUL_* variables
// (CONSUL_HTTP_ADDR, CONSUL_HTTP_TOKEN, CONSUL_HTTP_TOKEN_FILE,
// CONSUL_HTTP_AUTH, CONSUL_HTTP_SSL, CONSUL_HTTP_SSL_VERIFY, CONSUL_CACERT,
// CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY, CONSUL_TLS_SERVER_NAME,
// CONSUL_NAMESPACE, CONSUL_PARTITION), "localhost:8500" over http when
// nothing is set. CONSUL_CAPATH (a directory of CAs) is refused: name one
// CA file in CONSUL_CACERT.
//
// Texts: "failed to get local agent information: %w", "failed getting
// consul agent configuration. was 'Config' returned by consul?", "failed
// getting consul hostname. was 'NodeName' returned by consul?", "failed
// getting consul datacenter. was 'Datacenter' returned by consul?",
// "failed getting node ID. was 'NodeID' returned by consul?". The agent's
// answer is never part of them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::metadataproviders::consul {

struct Metadata {
  std::string node_id;
  std::string hostname;
  std::string datacenter;
  // Only the allowed keys; absent when the answer has no `Meta` section.
  std::optional<std::map<std::string, std::string>> host_metadata;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Metadata> GetMetadata(const Context& ctx) = 0;
};

struct ClientConfig {
  std::string address = "localhost:8500";
  std::string scheme = "http";
  std::string datacenter;
  std::string token;
  std::string token_file;
  std::string http_auth;  // "user[:password]"
  std::string consul_namespace;
  std::string partition;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string tls_server_name;
  bool insecure_skip_verify = false;
};

using Getenv = std::function<std::optional<std::string>(std::string_view)>;
Getenv ProcessGetenv();

// The client settings of the environment ("localhost:8500" and "http"
// when nothing is set). Fails on a malformed boolean or CONSUL_CAPATH.
Result<ClientConfig> DefaultClientConfig(const Getenv& getenv = ProcessGetenv());

// Metadata of an agent answer (see the texts above).
Result<Metadata> DecodeAgentSelf(std::string_view body, const std::set<std::string, std::less<>>& allowed);

// Fails on an address with an unknown scheme (or a unix socket) and on TLS
// settings that cannot be loaded.
Result<std::unique_ptr<Provider>> NewProvider(ClientConfig cfg, std::set<std::string, std::less<>> allowed_labels);

}  // namespace quarnel::metadataproviders::consul
