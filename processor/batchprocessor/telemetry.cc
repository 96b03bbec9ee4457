#include "processor/batchprocessor/telemetry.h"

namespace quarnel::batchprocessor {

TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs)
    : meter(set.meter_provider->GetMeter(kScopeName)), attrs_(attrs) {
  processor_batch_batch_send_size = meter->Int64Histogram(
      "tessark_processor_batch_batch_send_size",
      {.description = "Number of units in the batch [Development]",
       .unit = "{unit}",
       .attributes = attrs,
       .explicit_bucket_boundaries = {10,   25,   50,   75,   100,  250,  500,   750,   1000,  2000,  3000,
                                      4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000, 30000, 50000, 100000}});
  std::vector<double> powers;
  for (int e = 7; e <= 24; ++e) powers.push_back(static_cast<double>(int64_t{1} << e));
  processor_batch_batch_send_size_bytes = meter->Int64Histogram(
      "tessark_processor_batch_batch_send_size_bytes",
      {.description = "Number of bytes in batch that was sent. Only available on detailed level. [Development]",
       .unit = "By",
       .attributes = attrs,
       .explicit_bucket_boundaries = std::move(powers)});
  processor_batch_batch_size_trigger_send = meter->Int64Counter(
      "tessark_processor_batch_batch_size_trigger_send",
      {.description = "Number of times the batch was sent due to a size trigger [Development]",
       .unit = "{time}",
       .attributes = attrs});
  processor_batch_metadata_cardinality = meter->Int64ObservableUpDownCounter(
      "tessark_processor_batch_metadata_cardinality",
      {.description = "Number of distinct metadata value combinations being processed [Development]",
       .unit = "{combination}",
       .attributes = attrs});
  processor_batch_timeout_trigger_send = meter->Int64Counter(
      "tessark_processor_batch_timeout_trigger_send",
      {.description = "Number of times the batch was sent due to a timeout trigger [Development]",
       .unit = "{time}",
       .attributes = attrs});
}

Error TelemetryBuilder::RegisterProcessorBatchMetadataCardinalityCallback(std::function<int64_t()> cb) {
  auto inst = processor_batch_metadata_cardinality;
  auto attrs = attrs_;
  Result<std::shared_ptr<telemetry::Registration>> reg = meter->RegisterCallback(
      [cb = std::move(cb), inst, attrs](const Context&, telemetry::MultiObserver& o) -> Error {
        o.ObserveInt64(*inst, cb(), attrs);
        return {};
      },
      {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard lock(mu_);
  registrations_.push_back(*reg);
  return {};
}

void TelemetryBuilder::Shutdown() {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) (void)r->Unregister();  // errors are of no use here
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
