// The filter processor's own telemetry and start-up registrations.
//
// Counters (meter kMeterName, declared in metadata.py), one per signal, each
// bound to the attribute `filter` = the processor's component ID ("filter"
// or "filter/<name>"): tessark_processor_filter_{datapoints,logs,profiles,
// spans}.filtered.
// Every processing call records the items before minus after, 0 included.
//
// Gate processor.filter.defaultErrorModeIgnore: Stable (always on, so it
// cannot be turned off), v0.150.0 to v0.159.0; no code reads it, the
// default error_mode being "ignore".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "component/settings.h"
#include "component/telemetry/telemetry.h"
#include "featuregate/registry.h"

namespace quarnel::filterprocessor {

inline constexpr std::string_view kMeterName = "quarnel/processor/filterprocessor";

// "filter"
const component::Type& ComponentType();

// Registered on first use; the factory registers it.
const featuregate::Gate& DefaultErrorModeIgnoreGate();

// The four counters, in the order above, bound to attrs.
struct TelemetryBuilder {
  TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs);
  std::shared_ptr<telemetry::Counter<int64_t>> processor_filter_datapoints_filtered;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_filter_logs_filtered;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_filter_profiles_filtered;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_filter_spans_filtered;
};

// The counter of one processor's signal ("metrics", "logs", "traces",
// "profiles"); read-only once made.
class FilterTelemetry {
 public:
  // Adds the number of items dropped by one processing call.
  void Record(int64_t dropped) const { counter_->Add(dropped); }

 private:
  friend Result<FilterTelemetry> NewFilterTelemetry(const component::CreateSettings& set, std::string_view signal);
  explicit FilterTelemetry(std::shared_ptr<telemetry::Counter<int64_t>> c) : counter_(std::move(c)) {}
  std::shared_ptr<telemetry::Counter<int64_t>> counter_;
};

// Any other signal: "unsupported signal type: <signal>".
Result<FilterTelemetry> NewFilterTelemetry(const component::CreateSettings& set, std::string_view signal);

}  // namespace quarnel::filterprocessor
