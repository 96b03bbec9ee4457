/*
 * Creates the counter that one processor uses to report dropped items, and registers the
 * processor's feature gate. NewFilterTelemetry picks a counter by signal name, has
 * TelemetryBuilder create the instruments under the component's ID, and keeps only the chosen one.
 * The component type and the gate are made on first use and shared afterwards.
 */
#include "processor/filterprocessor/telemetry.h"

#include <string>

#include "processor/filterprocessor/internal/metadata/metadata.h"

namespace quarnel::filterprocessor {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("filter");
  return type;
}

const featuregate::Gate& DefaultErrorModeIgnoreGate() {
  // The static reference makes the registration run once, however often the function is called.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "processor.filter.defaultErrorModeIgnore", featuregate::Stage::Stable,
      {.description = "Changes the default error_mode of the filter processor from propagate to ignore",
       .reference_url = "https://github.com/quarnel/quarnel-agent/issues/filter-default-error-mode",
       .from_version = "v0.150.0",
       .to_version = "v0.159.0"});
  return gate;
}

TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs) {
  // meter_provider is dereferenced unchecked, so the settings must carry one.
  auto meter = set.meter_provider->GetMeter(kMeterName);
  processor_filter_datapoints_filtered = metadata::kProcessorFilterDatapointsFiltered.Make(*meter, attrs);
  processor_filter_logs_filtered = metadata::kProcessorFilterLogsFiltered.Make(*meter, attrs);
  processor_filter_profiles_filtered = metadata::kProcessorFilterProfilesFiltered.Make(*meter, attrs);
  processor_filter_spans_filtered = metadata::kProcessorFilterSpansFiltered.Make(*meter, attrs);
}

Result<FilterTelemetry> NewFilterTelemetry(const component::CreateSettings& set, std::string_view signal) {
  // A pointer to member, so the counter can be chosen before a builder exists. An unknown signal
  // leaves it null and returns before any instrument is created.
  std::shared_ptr<telemetry::Counter<int64_t>> TelemetryBuilder::*which = nullptr;
  if (signal == "metrics") which = &TelemetryBuilder::processor_filter_datapoints_filtered;
  if (signal == "logs") which = &TelemetryBuilder::processor_filter_logs_filtered;
  if (signal == "traces") which = &TelemetryBuilder::processor_filter_spans_filtered;
  if (signal == "profiles") which = &TelemetryBuilder::processor_filter_profiles_filtered;
  if (which == nullptr) return Errorf("unsupported signal type: {}", signal);
  TelemetryBuilder tb(set.telemetry, telemetry::AttributeSet{{std::string(ComponentType().String()), set.id.String()}});
  // Copies the shared pointer, so the chosen counter lives on after tb is destroyed.
  return FilterTelemetry(tb.*which);
}

}  // namespace quarnel::filterprocessor
