/*
 * Makes the batch processor's instruments on one meter and feeds them in two ways: Record pushes a
 * trigger count and the sizes at a send, while the cardinality gauge is pulled through a callback.
 * New builds the instruments first and registers the callback second, since the registration names
 * the gauge it observes. The registrations gather under mu_ until Shutdown withdraws them.
 */
#include "processor/batchprocessor/telemetry.h"

#include "processor/batchprocessor/internal/metadata/metadata.h"

namespace quarnel::batchprocessor {

TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs)
    : meter(set.meter_provider->GetMeter(kScopeName)), attrs_(attrs) {
  processor_batch_batch_send_size = metadata::kProcessorBatchBatchSendSize.Make(*meter, attrs);
  processor_batch_batch_send_size_bytes = metadata::kProcessorBatchBatchSendSizeBytes.Make(*meter, attrs);
  processor_batch_batch_size_trigger_send = metadata::kProcessorBatchBatchSizeTriggerSend.Make(*meter, attrs);
  processor_batch_metadata_cardinality = metadata::kProcessorBatchMetadataCardinality.Make(*meter, attrs);
  processor_batch_timeout_trigger_send = metadata::kProcessorBatchTimeoutTriggerSend.Make(*meter, attrs);
}

Error TelemetryBuilder::RegisterProcessorBatchMetadataCardinalityCallback(std::function<int64_t()> cb) {
  auto inst = processor_batch_metadata_cardinality;
  // The callback captures copies of the gauge pointer and the attributes, not this, so it does not
  // lean on the builder staying alive; whatever cb refers to must stay valid until the
  // registration is withdrawn.
  auto attrs = attrs_;
  Result<std::shared_ptr<telemetry::Registration>> reg = meter->RegisterCallback(
      [cb = std::move(cb), inst, attrs](const Context&, telemetry::MultiObserver& o) -> Error {
        o.ObserveInt64(*inst, cb(), attrs);
        return {};
      },
      {inst});
  if (!reg.ok()) return reg.error();
  // Taken after RegisterCallback has returned, so the lock covers just the vector, and a failed
  // registration leaves no entry.
  std::lock_guard lock(mu_);
  registrations_.push_back(*reg);
  return {};
}

void TelemetryBuilder::Shutdown() {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) (void)r->Unregister();  // errors are of no use here
  // With the list emptied, a second Shutdown has nothing left to unregister.
  registrations_.clear();
}

Result<std::unique_ptr<BatchProcessorTelemetry>> BatchProcessorTelemetry::New(const component::CreateSettings& set,
                                                                              std::function<int64_t()> cardinality) {
  auto builder = std::make_unique<TelemetryBuilder>(set.telemetry,
                                                    telemetry::AttributeSet{{"processor", set.id.String()}});
  if (Error err = builder->RegisterProcessorBatchMetadataCardinalityCallback(std::move(cardinality))) return err;
  return std::make_unique<BatchProcessorTelemetry>(std::move(builder));
}

void BatchProcessorTelemetry::Record(SendTrigger trigger, int64_t items, int64_t bytes) {
  switch (trigger) {
    case SendTrigger::Timeout: builder_->processor_batch_timeout_trigger_send->Add(1); break;
    case SendTrigger::Size: builder_->processor_batch_batch_size_trigger_send->Add(1); break;
  }
  builder_->processor_batch_batch_send_size->Record(items);
  builder_->processor_batch_batch_send_size_bytes->Record(bytes);
}

}  // namespace quarnel::batchprocessor
