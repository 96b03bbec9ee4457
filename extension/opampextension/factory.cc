/*
 * Builds the extension's factory and, through it, its agents. The create function checks the
 * configuration record, then hands it to NewOpampAgent together with the client maker. The maker
 * chooses the transport only when an agent is created, because the endpoint comes from that
 * agent's own server record.
 */
#include "extension/opampextension/factory.h"

#include <fmt/format.h>

#include "internal/opamp/transport.h"

namespace quarnel::opampextension {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("opamp");
  return type;
}

std::shared_ptr<extension::Factory> NewFactory(ClientMaker make_client) {
  // make_client is captured by value: this function runs after NewFactory has returned, when a
  // reference to the parameter would dangle.
  auto create = [make_client](const Context&, const extension::Settings& set,
                              std::shared_ptr<component::Config> cfg) -> Result<std::shared_ptr<extension::Extension>> {
    const Config* rc = component::RecordOf<Config>(cfg);
    if (rc == nullptr) return Error::New("configuration is not an opamp configuration record");
    Result<std::shared_ptr<OpampAgent>> agent = NewOpampAgent(*rc, set, make_client);
    if (!agent.ok()) return agent.error();
    return std::shared_ptr<extension::Extension>(*agent);
  };
  return extension::NewFactory(ComponentType(), {[] { return component::NewConfig(DefaultConfig()); }}, create,
                               component::StabilityLevel::Alpha);
}

std::shared_ptr<extension::Factory> NewFactory() { return NewFactory(NewClientMaker()); }

ClientMaker NewClientMaker(opamp::ClientOptions options) {
  return [options](const OpAMPServer& server, const Logger& logger) -> Result<std::shared_ptr<opamp::Client>> {
    Result<std::string> scheme_of = ClientScheme(server.GetEndpoint());
    if (!scheme_of.ok()) return scheme_of.error();
    const std::string& scheme = *scheme_of;
    // The captured options are copied on every call, so the logger and polling interval set for
    // one agent do not reach the client of another.
    opamp::ClientOptions o = options;
    if (scheme == "ws" || scheme == "wss") {
      o.logger = logger.With({{"client", "ws"}});
      return opamp::NewWebSocketClient(std::move(o));
    }
    o.logger = logger.With({{"client", "http"}});  // http or https
    o.polling_interval = server.GetPollingInterval();
    return opamp::NewHTTPClient(std::move(o));
  };
}

}  // namespace quarnel::opampextension
