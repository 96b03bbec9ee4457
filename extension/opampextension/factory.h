// The opamp extension's factory.
#pragma once

#include <memory>

#include "extension/extension.h"
#include "extension/opampextension/opamp_agent.h"
#include "internal/opamp/client_state.h"

namespace quarnel::opampextension {

// "opamp"
const component::Type& ComponentType();

// The factory: stability Alpha, default configuration DefaultConfig(); the
// agents it creates get their OpAMP client from make_client.
std::shared_ptr<extension::Factory> NewFactory(ClientMaker make_client);

// The factory of the distribution, with the transports of NewClientMaker.
std::shared_ptr<extension::Factory> NewFactory();

// Makes the client by the endpoint's scheme (any case): ws and wss give the
// WebSocket transport, http and https the HTTP polling one, polling at the
// server record's interval; another scheme fails with ClientScheme's
// "unsupported OpAMP server URL scheme %q (accepted: ...)". The client's logger is the extension's with the
// field `client` ("ws" or "http"). options supplies the rest (back-off).
ClientMaker NewClientMaker(opamp::ClientOptions options = {});

}  // namespace quarnel::opampextension
