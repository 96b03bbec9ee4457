// The service's own telemetry definitions: its feature gates and the
// pipeline item and size counters that the observed consumers update.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/telemetry/telemetry.h"
#include "featuregate/registry.h"
#include "service/telemetry/sdk.h"

namespace quarnel::service::metadata {

// The one identity string under which the service names itself in
// telemetry (its meter's name).
inline constexpr std::string_view kScopeName = "quarnel/service";

// The gates, each registered in the global registry on first call.
// RegisterGates registers all five in their fixed order; the agent calls it
// at start-up, before the command line is read.
const featuregate::Gate& AllowNoPipelinesGate();         // service.AllowNoPipelines
const featuregate::Gate& PartialReloadGate();            // service.partialReload
const featuregate::Gate& PartialReloadReceiversGate();   // service.partialReloadReceivers
const featuregate::Gate& ProfilesSupportGate();          // service.profilesSupport
const featuregate::Gate& NewPipelineTelemetryGate();     // telemetry.newPipelineTelemetry
void RegisterGates();

// True only when service.partialReload and service.partialReloadReceivers
// are both enabled.
bool ReceiverPartialReloadEnabled();

// A synchronous integer counter of the service's meter. The telemetry API
// binds attributes when an instrument is made, so the counter is kept as
// its description and the observed consumers bind it once per outcome.
struct CounterInstrument {
  std::shared_ptr<telemetry::Meter> meter;
  std::string name;
  std::string description;
  std::string unit;

  std::shared_ptr<telemetry::Counter<int64_t>> Bind(const telemetry::AttributeSet& attrs) const {
    return meter->Int64Counter(name, {.description = description, .unit = unit, .attributes = attrs});
  }
};

// The pipeline counters of one component, made from that component's
// telemetry settings.
struct TelemetryBuilder {
  std::shared_ptr<telemetry::Meter> meter;
  CounterInstrument ConnectorConsumedItems;
  CounterInstrument ConnectorConsumedSize;
  CounterInstrument ConnectorProducedItems;
  CounterInstrument ConnectorProducedSize;
  CounterInstrument ExporterConsumedItems;
  CounterInstrument ExporterConsumedSize;
  CounterInstrument ProcessorConsumedItems;
  CounterInstrument ProcessorConsumedSize;
  CounterInstrument ProcessorProducedItems;
  CounterInstrument ProcessorProducedSize;
  CounterInstrument ReceiverProducedItems;
  CounterInstrument ReceiverProducedSize;
};

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& set);

// The service's default metric views: below Detailed they drop the size
// counters (tessark.*.consumed.size, tessark.*.produced.size) of the
// service's meter.
std::vector<sdk::View> DefaultViews(sdk::MetricsLevel level);

}  // namespace quarnel::service::metadata
