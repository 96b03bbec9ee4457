// The `host_metrics` receiver (deprecated alias `hostmetrics`): a scraping
// controller over the scrapers of its configuration, with the host-root
// environment of root_path in every scraper call, and host entity events
// as logs.
//
// Creation texts: "failed to disable the process scraper v0 conventions:
// <cause>", "failed to enable the process scraper v1 conventions: <cause>",
// "host metrics scraper factory not found for key: \"<type>\"".
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::hostmetricsreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

// Registers the receiver's four gates and the process scraper's two in the
// process-wide registry; the factory calls it too.
void RegisterGates();

}  // namespace quarnel::hostmetricsreceiver
