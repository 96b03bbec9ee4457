// The Event Hub receiver's factory (type `azure_event_hub`, alias
// `azureeventhub`): logs, metrics and traces (beta), one instance per
// configuration. An instance serves the signal of the first pipeline that
// names it; a pipeline of another signal naming it fails to be created.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "receiver/azureeventhubreceiver/handler.h"

namespace quarnel::azureeventhubreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();
// The same over another hub client (tests, the fake hub).
std::shared_ptr<xreceiver::Factory> NewFactory(HubClientFactory hubs, HandlerTimings timings = {});

}  // namespace quarnel::azureeventhubreceiver
