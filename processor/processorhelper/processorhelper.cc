#include "processor/processorhelper/processorhelper.h"

namespace quarnel::processorhelper {

const Error& ErrSkipRemainder() {
  static const Error err = Error::Sentinel("sentinel error to skip processing data from the remainder of the pipeline");
  return err;
}

TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs) {
  auto meter = set.meter_provider->GetMeter(kScopeName);
  processor_incoming_items = meter->Int64Counter(
      "tessark_processor_incoming_items",
      {.description = "Number of items passed to the processor. [Alpha]", .unit = "{item}", .attributes = attrs});
  processor_internal_duration = meter->Float64Histogram(
      "tessark_processor_internal_duration",
      {.description = "Duration of time taken to process a batch of telemetry data through the processor. [Alpha]",
       .unit = "s",
       .attributes = attrs});
  processor_outgoing_items = meter->Int64Counter(
      "tessark_processor_outgoing_items",
      {.description = "Number of items emitted from the processor. [Alpha]", .unit = "{item}", .attributes = attrs});
}

}  // namespace quarnel::processorhelper
