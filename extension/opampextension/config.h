// The opamp extension's configuration record.
//
//   extensions:
//     opamp:
//       server:
//         ws:                        # or http: (with polling_interval)
//           endpoint: wss://manager.example.com/v1/opamp
//           tls: {...}               # used only for wss and https
//           headers: {Authorization: "Bearer ..."}
//           auth: oauth2client       # an HTTP client authenticator
//           allow_plaintext_authorization: false  # see below
//           socket: {transport: unix, endpoint: /run/opamp.sock}
//       instance_uid: ""             # UUID or ULID text; empty: new each start
//       capabilities:
//         reports_effective_config: true
//         reports_health: true
//         reports_available_components: true
//         accepts_restart_command: false
//       reports_raw_config: false
//       agent_description:
//         non_identifying_attributes: {}
//         include_resource_attributes: false
//       ppid: 0                      # parent process to watch; 0: none
//       ppid_poll_interval: 5s
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cfgmap/conf.h"
#include "component/identity.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "extension/references.h"
#include "featuregate/registry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::opampextension {

// "extension.opampextension.RemoteRestarts", alpha; registers on first call.
const featuregate::Gate& RemoteRestartsGate();

// The WebSocket settings, and the shared part of the HTTP settings.
// The scheme of an endpoint that chooses its client, in lower case: "ws"
// or "wss" (WebSocket), "http" or "https" (polling); "unsupported OpAMP
// server URL scheme %q (accepted: ws, wss, http, https)" for any other,
// "parse server endpoint: %w" for an endpoint that is no URL.
Result<std::string> ClientScheme(std::string_view endpoint);

struct CommonFields {
  std::string endpoint{};
  configtls::ClientConfig tls{};
  std::map<std::string, configopaque::String> headers{};
  component::ID auth{};
  configoptional::Optional<confignet::AddrConfig> socket{};
  // An Authorization header goes over plain ws:// or http:// to a host other
  // than loopback only when this is set; otherwise it is left out (with a
  // warning), since anyone on the path could read the token.
  bool allow_plaintext_authorization = false;

  Error Validate() const;
  // `auth`, when set, names an HTTP client authenticator (whether it runs
  // is told by the extensions' order, as for any extension depended on).
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const {
    if (auth.Type().empty()) return {};
    return extension::CheckReferenceKind(refs, "auth", auth, extension::Offer::HTTPClientAuthenticator);
  }
  // The endpoint's scheme when it parses as an absolute request URI, else "".
  std::string Scheme() const;

  static cfgmap::FieldList<CommonFields> Fields() {
    return {cfgmap::Field("endpoint", &CommonFields::endpoint)
                .Doc("URL of the OpAMP server (wss:// or https://).")
                .Required(),
            cfgmap::Field("tls", &CommonFields::tls).Doc("TLS settings of the connection to the server."),
            cfgmap::Field("headers", &CommonFields::headers).Doc("Headers sent with every request or on connecting."),
            cfgmap::Field("auth,omitempty", &CommonFields::auth)
                .Doc("ID of an authenticator extension that adds credentials."),
            cfgmap::Field("socket", &CommonFields::socket).Doc("Settings of the connection's socket."),
            cfgmap::Field("allow_plaintext_authorization", &CommonFields::allow_plaintext_authorization)
                .Doc("Send the authenticator's credentials over a connection without TLS.")};
  }
};

struct HTTPFields {
  CommonFields common{};
  cfgmap::Duration polling_interval{};  // 0: every 30 s

  Error Validate() const;
  std::string Scheme() const { return common.Scheme(); }

  static cfgmap::FieldList<HTTPFields> Fields() {
    return {cfgmap::Field(",squash", &HTTPFields::common, "commonFields"),
            cfgmap::Field("polling_interval", &HTTPFields::polling_interval)
                .Doc("Time between two polls of the server over HTTP.")};
  }
};

inline constexpr std::chrono::seconds kDefaultPollingInterval{30};

// Which kind of OpAMP client GetClient makes.
enum class ClientKind { WebSocket, HTTP };

struct OpAMPServer {
  configoptional::Optional<CommonFields> ws{};
  configoptional::Optional<HTTPFields> http{};

  // Each looks at ws first, then http.
  std::string GetEndpoint() const;
  std::map<std::string, configopaque::String> GetHeaders() const;
  const confignet::AddrConfig* GetSocket() const;
  component::ID GetAuthExtensionID() const;
  bool GetAllowPlaintextAuthorization() const;
  // Whether the connection is unencrypted (ws or http) and goes to a host
  // other than loopback (no socket is set).
  bool IsPlaintextToRemoteHost() const;
  std::chrono::nanoseconds GetPollingInterval() const;
  ClientKind GetClientKind() const;
  // None for schemes other than wss and https, whatever tls holds.
  Result<std::shared_ptr<configtls::TLSContext>> GetTLSConfig(const Context& ctx) const;

  static cfgmap::FieldList<OpAMPServer> Fields() {
    return {
        cfgmap::Field("ws", &OpAMPServer::ws).Doc("Connect to the server over WebSocket; this or http is required."),
        cfgmap::Field("http", &OpAMPServer::http)
            .Doc("Connect to the server by polling over HTTP; this or ws is required.")};
  }
};

// The capability bits announced to the server.
inline constexpr uint64_t kReportsStatus = 1;
inline constexpr uint64_t kReportsEffectiveConfig = 4;
inline constexpr uint64_t kAcceptsRestartCommand = 1024;
inline constexpr uint64_t kReportsHealth = 2048;
inline constexpr uint64_t kReportsAvailableComponents = 16384;

struct Capabilities {
  bool reports_effective_config = true;
  bool reports_health = true;
  bool reports_available_components = true;
  bool accepts_restart_command = false;

  uint64_t ToAgentCapabilities() const;

  static cfgmap::FieldList<Capabilities> Fields() {
    return {
        cfgmap::Field("reports_effective_config", &Capabilities::reports_effective_config)
            .Doc("Send the agent's effective configuration to the server."),
        cfgmap::Field("reports_health", &Capabilities::reports_health).Doc("Send the agent's health to the server."),
        cfgmap::Field("reports_available_components", &Capabilities::reports_available_components)
            .Doc("Send the list of the agent's components to the server."),
        cfgmap::Field("accepts_restart_command", &Capabilities::accepts_restart_command)
            .Doc("Let the server tell the agent to restart.")};
  }
};

struct AgentDescription {
  std::map<std::string, std::string> non_identifying_attributes{};
  bool include_resource_attributes = false;

  static cfgmap::FieldList<AgentDescription> Fields() {
    return {cfgmap::Field("non_identifying_attributes", &AgentDescription::non_identifying_attributes)
                .Doc("Attributes that describe the agent to the server without identifying it."),
            cfgmap::Field("include_resource_attributes", &AgentDescription::include_resource_attributes)
                .Doc("Add the agent's resource attributes to its description.")};
  }
};

struct Config {
  OpAMPServer server{};
  std::string instance_uid{};
  Capabilities capabilities{};
  bool reports_raw_config = false;
  AgentDescription agent_description{};
  int32_t ppid = 0;
  cfgmap::Duration ppid_poll_interval{};

  Error Validate() const;
  // The authenticator extension the server's settings name, when any.
  std::vector<component::ID> Dependencies() const;

  static cfgmap::FieldList<Config> Fields() {
    return {
        cfgmap::Field("server", &Config::server).Doc("The OpAMP server and how to reach it (ws or http).").Required(),
        cfgmap::Field("instance_uid", &Config::instance_uid)
            .Doc("Identity of this agent (a UUID or ULID); empty makes one at start."),
        cfgmap::Field("capabilities", &Config::capabilities).Doc("What the agent tells the server it does."),
        cfgmap::Field("reports_raw_config", &Config::reports_raw_config)
            .Doc("Send the configuration as written (unresolved) besides the effective one."),
        cfgmap::Field("agent_description", &Config::agent_description)
            .Doc("The description the agent sends of itself."),
        cfgmap::Field("ppid", &Config::ppid)
            .Doc("Process ID of a supervisor; the agent stops when that process ends; 0 watches none."),
        cfgmap::Field("ppid_poll_interval", &Config::ppid_poll_interval)
            .Doc("Time between two checks that the supervisor is still running.")};
  }
};

Config DefaultConfig();

}  // namespace quarnel::opampextension
