// The host metrics receiver's type, deprecated alias, scope name and the
// feature gates of its scrapers (registered at program start).
#pragma once

#include <string_view>

namespace quarnel::featuregate {
// The forward declaration is enough for returning references and keeps the registry header out of
// every includer. Code that uses a gate's members must include that header itself.
class Gate;
}

namespace quarnel::hostmetricsreceiver::metadata {

inline constexpr std::string_view kType = "host_metrics";
inline constexpr std::string_view kDeprecatedType = "hostmetrics";
inline constexpr std::string_view kScopeName = "quarnel/receiver/hostmetricsreceiver";

// The prefixes of these IDs differ (hostmetrics, receiver.hostmetrics,
// receiver.hostmetricsreceiver, scraper.process), so an ID cannot be built from a common stem.
inline constexpr std::string_view kBootTimeCacheGateID = "hostmetrics.process.bootTimeCache";
inline constexpr std::string_view kDontEmitV0GateID = "receiver.hostmetrics.DontEmitV0SystemConventions";
inline constexpr std::string_view kEmitV1GateID = "receiver.hostmetrics.EmitV1SystemConventions";
inline constexpr std::string_view kUseLinuxMemAvailableGateID = "receiver.hostmetricsreceiver.UseLinuxMemAvailable";
inline constexpr std::string_view kProcessDontEmitV0GateID = "scraper.process.DontEmitV0SystemConventions";
inline constexpr std::string_view kProcessEmitV1GateID = "scraper.process.EmitV1SystemConventions";

// The first call to an accessor registers its gate; later calls return the same object.
const featuregate::Gate& BootTimeCacheGate();
const featuregate::Gate& DontEmitV0SystemConventionsGate();
const featuregate::Gate& EmitV1SystemConventionsGate();
const featuregate::Gate& UseLinuxMemAvailableGate();
// May be called more than once: gates that are already registered are left as they are.
void RegisterGates();

}  // namespace quarnel::hostmetricsreceiver::metadata
