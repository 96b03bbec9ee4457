// The `windows_event_log` receiver (deprecated alias `windowseventlog`).
// Its configuration decodes and validates here, so that configurations
// written for several platforms load everywhere, but it cannot be created
// on this platform.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "featuregate/registry.h"
#include "receiver/windowseventlogreceiver/config.h"

namespace quarnel::windowseventlogreceiver {

inline constexpr std::string_view kType = "windows_event_log";
inline constexpr std::string_view kDeprecatedType = "windowseventlog";

// domainControllers.autodiscovery (nothing reads it on this platform).
const featuregate::Gate& DomainControllersAutodiscoveryGate();

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::windowseventlogreceiver
