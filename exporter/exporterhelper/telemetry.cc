/*
 * Builds the exporter framework's instruments on one meter and manages the callbacks that feed its
 * gauges. New stores each synchronous instrument as a meter and a declaration, to be made later by
 * Bind, but makes the gauges at once. The public registration methods each pick a gauge and pass
 * it to Register, which keeps the handle it gets. Shutdown goes through those handles under the
 * same mutex.
 */
#include "exporter/exporterhelper/telemetry.h"

#include "exporter/exporterhelper/internal/metadata/metadata.h"

namespace quarnel::exporterhelper {

template <typename I>
std::shared_ptr<I> Instrument<I>::Bind(const telemetry::AttributeSet& attrs) const {
  // Every call asks the declaration for an instrument again, nothing is cached here, so a recorder
  // should keep the result. A default-constructed Instrument has no declaration and gives null.
  return declared_ == nullptr ? nullptr : declared_->Make(*meter_, attrs);
}

// Bind is defined in this source file and not in the header, so other files link against these
// instantiations. Another kind of instrument needs its own line here.
template class Instrument<telemetry::Counter<int64_t>>;
template class Instrument<telemetry::UpDownCounter<int64_t>>;
template class Instrument<telemetry::Histogram<int64_t>>;

Result<std::shared_ptr<TelemetryBuilder>> TelemetryBuilder::New(const component::TelemetrySettings& set) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<TelemetryBuilder> b(new TelemetryBuilder());
  b->meter_ = set.meter_provider->GetMeter(kScopeName);
  std::vector<Error> errs;
  // Notes a failure instead of returning, so that one call of New reports every gauge that could
  // not be made.
  auto gauge = [&](std::shared_ptr<telemetry::Int64Observable>& f,
                   const metadatagen::Instrument<telemetry::Int64Observable>& declared) {
    f = declared.Make(*b->meter_);
    if (f == nullptr) errs.push_back(Errorf("cannot create instrument {}", Quote(declared.name)));
  };
  namespace md = metadata;
  // Cannot fail at this point: only the meter and the address of the declaration are stored. The
  // declaration must therefore outlive the builder.
  b->exporter_enqueue_failed_log_records = CounterInstrument(b->meter_, md::kExporterEnqueueFailedLogRecords);
  b->exporter_enqueue_failed_metric_points = CounterInstrument(b->meter_, md::kExporterEnqueueFailedMetricPoints);
  b->exporter_enqueue_failed_profile_samples = CounterInstrument(b->meter_, md::kExporterEnqueueFailedProfileSamples);
  b->exporter_enqueue_failed_spans = CounterInstrument(b->meter_, md::kExporterEnqueueFailedSpans);
  b->exporter_enqueue_size = HistogramInstrument(b->meter_, md::kExporterEnqueueSize);
  b->exporter_enqueue_size_bytes = HistogramInstrument(b->meter_, md::kExporterEnqueueSizeBytes);
  b->exporter_in_flight_requests = UpDownCounterInstrument(b->meter_, md::kExporterInFlightRequests);
  gauge(b->exporter_queue_batch_partition_cache_capacity, md::kExporterQueueBatchPartitionCacheCapacity);
  gauge(b->exporter_queue_batch_partition_cache_size, md::kExporterQueueBatchPartitionCacheSize);
  b->exporter_queue_batch_send_size = HistogramInstrument(b->meter_, md::kExporterQueueBatchSendSize);
  b->exporter_queue_batch_send_size_bytes = HistogramInstrument(b->meter_, md::kExporterQueueBatchSendSizeBytes);
  gauge(b->exporter_queue_capacity, md::kExporterQueueCapacity);
  gauge(b->exporter_queue_size, md::kExporterQueueSize);
  b->exporter_send_failed_log_records = CounterInstrument(b->meter_, md::kExporterSendFailedLogRecords);
  b->exporter_send_failed_metric_points = CounterInstrument(b->meter_, md::kExporterSendFailedMetricPoints);
  b->exporter_send_failed_profile_samples = CounterInstrument(b->meter_, md::kExporterSendFailedProfileSamples);
  b->exporter_send_failed_spans = CounterInstrument(b->meter_, md::kExporterSendFailedSpans);
  b->exporter_sent_log_records = CounterInstrument(b->meter_, md::kExporterSentLogRecords);
  b->exporter_sent_metric_points = CounterInstrument(b->meter_, md::kExporterSentMetricPoints);
  b->exporter_sent_profile_samples = CounterInstrument(b->meter_, md::kExporterSentProfileSamples);
  b->exporter_sent_spans = CounterInstrument(b->meter_, md::kExporterSentSpans);
  // A single failed gauge discards the whole builder, so a builder that is returned has no null
  // gauge and Register can dereference them.
  if (Error err = Join(errs)) return err;
  return b;
}

// The callback holds a plain pointer to the gauge, which must stay alive while the registration
// does. The builder's own shared_ptr member keeps it for as long as the builder exists.
Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Int64Observable>& inst, GaugeCallback cb) {
  telemetry::Int64Observable* raw = inst.get();
  auto reg = meter_->RegisterCallback(
      [cb = std::move(cb), raw](const Context& ctx, telemetry::MultiObserver& obs) -> Error {
        // Lives for one collection only, so a callback must not keep a reference to it.
        ObserverInt64 o(obs, *raw);
        (void)cb(ctx, o);  // a callback's failure never fails a collection
        return {};
      },
      {inst});
  if (!reg.ok()) return reg.error();
  // Locked only once the meter has answered, so the mutex guards the vector and is not held during
  // the call into the telemetry API.
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(reg).value());
  return {};
}

// Each call adds a registration and replaces none, also for the same gauge.
Error TelemetryBuilder::RegisterExporterQueueSizeCallback(GaugeCallback cb) {
  return Register(exporter_queue_size, std::move(cb));
}
Error TelemetryBuilder::RegisterExporterQueueCapacityCallback(GaugeCallback cb) {
  return Register(exporter_queue_capacity, std::move(cb));
}
Error TelemetryBuilder::RegisterExporterQueueBatchPartitionCacheSizeCallback(GaugeCallback cb) {
  return Register(exporter_queue_batch_partition_cache_size, std::move(cb));
}
Error TelemetryBuilder::RegisterExporterQueueBatchPartitionCacheCapacityCallback(GaugeCallback cb) {
  return Register(exporter_queue_batch_partition_cache_capacity, std::move(cb));
}

void TelemetryBuilder::Shutdown() {
  // Held for the whole loop, so that a concurrent Register cannot grow the vector while it is
  // being walked.
  std::lock_guard lock(mu_);
  for (const auto& reg : registrations_) (void)reg->Unregister();  // withdrawing is best effort
}

}  // namespace quarnel::exporterhelper
