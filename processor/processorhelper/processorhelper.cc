/*
 * Defines the skip sentinel and the instruments that HelperProcessor::Consume relies on.
 */
#include "processor/processorhelper/processorhelper.h"

#include "processor/processorhelper/internal/metadata/metadata.h"

namespace quarnel::processorhelper {

// A function-local static, so each call returns the same object for Is to compare with.
const Error& ErrSkipRemainder() {
  static const Error err = Error::Sentinel("sentinel error to skip processing data from the remainder of the pipeline");
  return err;
}

// Binds attrs to each instrument here, so Consume passes values alone.
TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs) {
  auto meter = set.meter_provider->GetMeter(kScopeName);
  processor_incoming_items = metadata::kProcessorIncomingItems.Make(*meter, attrs);
  processor_internal_duration = metadata::kProcessorInternalDuration.Make(*meter, attrs);
  processor_outgoing_items = metadata::kProcessorOutgoingItems.Make(*meter, attrs);
}

}  // namespace quarnel::processorhelper
