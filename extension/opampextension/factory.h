// The opamp extension's factory.
#pragma once

#include <memory>

#include "extension/extension.h"
#include "extension/opampextension/opamp_agent.h"

namespace quarnel::opampextension {

// "opamp"
const component::Type& ComponentType();

// The factory: stability Alpha, default configuration DefaultConfig(); the
// agents it creates get their OpAMP client from make_client.
std::shared_ptr<extension::Factory> NewFactory(ClientMaker make_client);

}  // namespace quarnel::opampextension
