#include "extension/opampextension/config.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/base/loopback.h"
#include "internal/coreinternal/parseutils/url.h"
#include "internal/opamp/uid.h"

namespace quarnel::opampextension {

const featuregate::Gate& RemoteRestartsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "extension.opampextension.RemoteRestarts", featuregate::Stage::Alpha,
      {.description = "When enabled, the OpAMP extension supports restart commands from the OpAMP server through "
                      "the `CommandType_Restart` command.",
       .reference_url = "https://github.com/quarnel/quarnel-agent/blob/main/extension/opampextension/README.md",
       .from_version = "v0.145.0"});
  return gate;
}

Result<std::string> ClientScheme(std::string_view endpoint) {
  Result<parseutils::URL> u = parseutils::ParseURL(std::string(endpoint));
  if (!u.ok()) return Errorf("parse server endpoint: {}", u.error());
  std::string scheme = u->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https") return scheme;
  return Error::New(
      fmt::format("unsupported OpAMP server URL scheme {} (accepted: ws, wss, http, https)", Quote(scheme)));
}

Error CommonFields::Validate() const {
  if (endpoint.empty()) return Error::New("opamp server endpoint must be provided");
  if (const confignet::AddrConfig* s = socket.Get()) {
    if (s->transport != confignet::TransportType("unix") && s->transport != confignet::TransportType("npipe")) {
      return Error::New(fmt::format("socket::transport must be {} or {}", Quote("unix"), Quote("npipe")));
    }
    if (s->endpoint.empty()) return Error::New("socket::endpoint must be provided");
  }
  return {};
}

std::string CommonFields::Scheme() const {
  Result<parseutils::URL> u = parseutils::ParseRequestURI(endpoint);
  if (!u.ok()) return "";
  return u->scheme;
}

Error HTTPFields::Validate() const {
  if (Error err = common.Validate()) return err;
  if (polling_interval < cfgmap::Duration::zero()) return Error::New("polling interval must be 0 or greater");
  return {};
}

namespace {

const CommonFields* Present(const OpAMPServer& s) {
  if (const CommonFields* ws = s.ws.Get()) return ws;
  if (const HTTPFields* http = s.http.Get()) return &http->common;
  return nullptr;
}

}  // namespace

std::string OpAMPServer::GetEndpoint() const {
  const CommonFields* c = Present(*this);
  return c ? c->endpoint : "";
}

std::map<std::string, configopaque::String> OpAMPServer::GetHeaders() const {
  const CommonFields* c = Present(*this);
  return c ? c->headers : std::map<std::string, configopaque::String>{};
}

const confignet::AddrConfig* OpAMPServer::GetSocket() const {
  const CommonFields* c = Present(*this);
  return c ? c->socket.Get() : nullptr;
}

component::ID OpAMPServer::GetAuthExtensionID() const {
  const CommonFields* c = Present(*this);
  return c ? c->auth : component::ID{};
}

bool OpAMPServer::GetAllowPlaintextAuthorization() const {
  const CommonFields* c = Present(*this);
  return c != nullptr && c->allow_plaintext_authorization;
}

namespace {}  // namespace

bool OpAMPServer::IsPlaintextToRemoteHost() const {
  const CommonFields* c = Present(*this);
  if (c == nullptr || c->socket.HasValue()) return false;
  Result<parseutils::URL> u = parseutils::ParseURL(c->endpoint);
  if (!u.ok()) return true;  // unknown: assume the worst
  if (!AsciiEqualFold(u->scheme, "ws") && !AsciiEqualFold(u->scheme, "http")) return false;
  return !IsLoopbackHost(u->Hostname());
}

std::chrono::nanoseconds OpAMPServer::GetPollingInterval() const {
  if (ws.Get() == nullptr) {
    if (const HTTPFields* h = http.Get(); h != nullptr && h->polling_interval > cfgmap::Duration::zero()) {
      return h->polling_interval;
    }
  }
  return kDefaultPollingInterval;
}

ClientKind OpAMPServer::GetClientKind() const { return ws.HasValue() ? ClientKind::WebSocket : ClientKind::HTTP; }

Result<std::shared_ptr<configtls::TLSContext>> OpAMPServer::GetTLSConfig(const Context&) const {
  const CommonFields* c = Present(*this);
  if (c == nullptr) return std::shared_ptr<configtls::TLSContext>{};
  Result<parseutils::URL> u = parseutils::ParseURL(c->endpoint);
  if (!u.ok()) return Errorf("parse server endpoint: {}", u.error());
  if (AsciiEqualFold(u->scheme, "wss") || AsciiEqualFold(u->scheme, "https")) return c->tls.LoadTLSConfig();
  return std::shared_ptr<configtls::TLSContext>{};
}

uint64_t Capabilities::ToAgentCapabilities() const {
  uint64_t bits = kReportsStatus;
  if (reports_effective_config) bits |= kReportsEffectiveConfig;
  if (reports_health) bits |= kReportsHealth;
  if (reports_available_components) bits |= kReportsAvailableComponents;
  if (accepts_restart_command) bits |= kAcceptsRestartCommand;
  return bits;
}

Error Config::Validate() const {
  if (capabilities.accepts_restart_command && !RemoteRestartsGate().IsEnabled()) {
    return Error::New(
        "extension.opampextension.RemoteRestarts feature gate must be enabled to use the accepts_restart_command "
        "capability");
  }
  const CommonFields* ws = server.ws.Get();
  const HTTPFields* http = server.http.Get();
  if (ws == nullptr && http == nullptr) return Error::New("opamp server must have at least ws or http set");
  if (ws != nullptr && http != nullptr) return Error::New("opamp server must have only ws or http set");
  if (Error err = ws != nullptr ? ws->Validate() : http->Validate()) return err;
  // The client is chosen by the endpoint's scheme when the extension is
  // built.
  if (Result<std::string> s = ClientScheme(server.GetEndpoint()); !s.ok()) {
    return cfgmap::AtField(ws != nullptr ? "server::ws::endpoint" : "server::http::endpoint", s.error());
  }
  if (reports_raw_config && !capabilities.reports_effective_config) {
    return Error::New("reports_raw_config requires reports_effective_config to be enabled");
  }
  if (!instance_uid.empty() && !opamp::ParseInstanceID(instance_uid).ok()) {
    return Error::New("opamp instance_uid is invalid");
  }
  return {};
}

std::vector<component::ID> Config::Dependencies() const {
  component::ID id = server.GetAuthExtensionID();
  if (id.Type().String().empty() && id.Name().empty()) return {};
  return {id};
}

Config DefaultConfig() { return Config{.ppid_poll_interval = std::chrono::seconds(5)}; }

}  // namespace quarnel::opampextension
