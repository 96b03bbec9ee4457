/*
 * Registers the receiver's four feature gates in the global registry and hands out references to
 * them. Each accessor registers its gate on its first call and returns the same reference from
 * then on. RegisterGates calls all four, so that the gates exist before anything asks for one.
 */
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"

#include "featuregate/registry.h"

namespace quarnel::hostmetricsreceiver::metadata {

namespace {

constexpr std::string_view kReference = "https://github.com/quarnel/quarnel-agent/blob/main/docs/feature-gates.md";

// Passes one gate's details to the registry and returns the registry's own object. The accessors
// call it only from static initialisers, so each ID is registered once however often its accessor
// runs.
const featuregate::Gate& Gate(std::string_view id, featuregate::Stage stage, std::string description,
                              std::string since) {
  return featuregate::GlobalRegistry().MustRegister(id, stage,
                                                    {.description = std::move(description),
                                                     .reference_url = std::string(kReference),
                                                     .from_version = std::move(since)});
}

}  // namespace

const featuregate::Gate& BootTimeCacheGate() {
  // A function-local static is initialised once, even when several threads make the first call
  // together; the other threads wait for it. The same holds for the accessors below.
  static const featuregate::Gate& gate = Gate(
      kBootTimeCacheGateID, featuregate::Stage::Beta,
      "When enabled, all process scrapes will use the boot time value that is cached at the start of the process.",
      "v0.98.0");
  return gate;
}

const featuregate::Gate& DontEmitV0SystemConventionsGate() {
  static const featuregate::Gate& gate = Gate(kDontEmitV0GateID, featuregate::Stage::Alpha,
                                              "When enabled, all scrapers stop emitting legacy semantic convention "
                                              "metrics, superseding per-scraper gates.",
                                              "v0.160.0");
  return gate;
}

const featuregate::Gate& EmitV1SystemConventionsGate() {
  static const featuregate::Gate& gate = Gate(kEmitV1GateID, featuregate::Stage::Alpha,
                                              "When enabled, all scrapers emit metrics aligned with the latest "
                                              "semantic conventions, superseding per-scraper gates.",
                                              "v0.160.0");
  return gate;
}

const featuregate::Gate& UseLinuxMemAvailableGate() {
  static const featuregate::Gate& gate = Gate(
      kUseLinuxMemAvailableGateID, featuregate::Stage::Beta,
      "When enabled, the used value for the system.memory.usage and system.memory.utilization metrics will be "
      "based on the Linux kernel's MemAvailable statistic instead of MemFree, Buffers, and Cached.",
      "v0.137.0");
  return gate;
}

// The calls are made for their side effect, so the returned references are dropped. Calling this
// again registers nothing new. A gate added above needs a line here too, or it is registered only
// when its accessor is first used.
void RegisterGates() {
  (void)BootTimeCacheGate();
  (void)DontEmitV0SystemConventionsGate();
  (void)EmitV1SystemConventionsGate();
  (void)UseLinuxMemAvailableGate();
}

}  // namespace quarnel::hostmetricsreceiver::metadata
