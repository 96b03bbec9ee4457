#include "exporter/exporterhelper/telemetry.h"

namespace quarnel::exporterhelper {

const std::vector<double>& ByteBounds() {
  static const std::vector<double> kBounds = [] {
    std::vector<double> b;
    for (int shift = 7; shift <= 24; ++shift) b.push_back(static_cast<double>(int64_t{1} << shift));
    return b;
  }();
  return kBounds;
}

template <typename I>
std::shared_ptr<I> Instrument<I>::Bind(const telemetry::AttributeSet& attrs) const {
  telemetry::InstrumentOptions opts{.description = description_, .unit = unit_, .attributes = attrs};
  if constexpr (std::is_same_v<I, telemetry::Counter<int64_t>>) {
    return meter_->Int64Counter(name_, std::move(opts));
  } else if constexpr (std::is_same_v<I, telemetry::UpDownCounter<int64_t>>) {
    return meter_->Int64UpDownCounter(name_, std::move(opts));
  } else {
    return meter_->Int64Histogram(name_, std::move(opts));
  }
}

template class Instrument<telemetry::Counter<int64_t>>;
template class Instrument<telemetry::UpDownCounter<int64_t>>;
template class Instrument<telemetry::Histogram<int64_t>>;

Result<std::shared_ptr<TelemetryBuilder>> TelemetryBuilder::New(const component::TelemetrySettings& set) {
  std::shared_ptr<TelemetryBuilder> b(new TelemetryBuilder());
  b->meter_ = set.meter_provider->GetMeter(kScopeName);
  std::vector<Error> errs;
  auto counter = [&](CounterInstrument& f, std::string name, std::string unit, std::string desc) {
    f = CounterInstrument(b->meter_, CounterInstrument::Kind::Counter, std::move(name), std::move(unit),
                          std::move(desc));
  };
  auto histogram = [&](HistogramInstrument& f, std::string name, std::string unit, std::string desc) {
    f = HistogramInstrument(b->meter_, HistogramInstrument::Kind::Histogram, std::move(name), std::move(unit),
                            std::move(desc));
  };
  auto gauge = [&](std::shared_ptr<telemetry::Int64Observable>& f, std::string_view name, std::string unit,
                   std::string desc) {
    f = b->meter_->Int64ObservableGauge(name, {.description = std::move(desc), .unit = std::move(unit)});
    if (f == nullptr) errs.push_back(Errorf("cannot create instrument {}", Quote(name)));
  };
  counter(b->exporter_enqueue_failed_log_records, "tessark_exporter_enqueue_failed_log_records", "{record}",
          "Number of log records failed to be added to the sending queue. [Alpha]");
  counter(b->exporter_enqueue_failed_metric_points, "tessark_exporter_enqueue_failed_metric_points", "{datapoint}",
          "Number of metric points failed to be added to the sending queue. [Alpha]");
  counter(b->exporter_enqueue_failed_profile_samples, "tessark_exporter_enqueue_failed_profile_samples", "{sample}",
          "Number of profile samples failed to be added to the sending queue. [Development]");
  counter(b->exporter_enqueue_failed_spans, "tessark_exporter_enqueue_failed_spans", "{span}",
          "Number of spans failed to be added to the sending queue. [Alpha]");
  histogram(b->exporter_enqueue_size, "tessark_exporter_enqueue_size", "{unit}",
            "Number of units in the request added to the sending queue. Only available on detailed level. "
            "[Development]");
  histogram(b->exporter_enqueue_size_bytes, "tessark_exporter_enqueue_size_bytes", "By",
            "Number of bytes in the request added to the sending queue. Only available on detailed level. "
            "[Development]");
  b->exporter_in_flight_requests = UpDownCounterInstrument(
      b->meter_, UpDownCounterInstrument::Kind::UpDownCounter, "tessark_exporter_in_flight_requests", "{request}",
      "Number of export requests currently in-flight (including retry backoff). [Development]");
  gauge(b->exporter_queue_batch_partition_cache_capacity, "tessark_exporter_queue_batch_partition_cache_capacity",
        "{partition}",
        "Maximum number of active partition batchers in the LRU cache. Only recorded when batch partitioning is "
        "enabled. [Development]");
  gauge(b->exporter_queue_batch_partition_cache_size, "tessark_exporter_queue_batch_partition_cache_size",
        "{partition}",
        "Current number of active partition batchers in the LRU cache. Only recorded when batch partitioning is "
        "enabled. [Development]");
  histogram(b->exporter_queue_batch_send_size, "tessark_exporter_queue_batch_send_size", "{unit}",
            "Number of units in the batch. Only recorded when batching is enabled. Only available on detailed "
            "level. [Development]");
  histogram(b->exporter_queue_batch_send_size_bytes, "tessark_exporter_queue_batch_send_size_bytes", "By",
            "Number of bytes in batch that was sent. Only recorded when batching is enabled. Only available on "
            "detailed level. [Development]");
  gauge(b->exporter_queue_capacity, "tessark_exporter_queue_capacity", "{batch}",
        "Fixed capacity of the retry queue (in batches). [Alpha]");
  gauge(b->exporter_queue_size, "tessark_exporter_queue_size", "{batch}",
        "Current size of the retry queue (in batches). [Alpha]");
  const std::string failed_tail =
      " in failed attempts to send to destination. At detailed telemetry level, includes attributes: error.type "
      "(semantic convention), error.permanent. ";
  counter(b->exporter_send_failed_log_records, "tessark_exporter_send_failed_log_records", "{record}",
          "Number of log records" + failed_tail + "[Alpha]");
  counter(b->exporter_send_failed_metric_points, "tessark_exporter_send_failed_metric_points", "{datapoint}",
          "Number of metric points" + failed_tail + "[Alpha]");
  counter(b->exporter_send_failed_profile_samples, "tessark_exporter_send_failed_profile_samples", "{sample}",
          "Number of profile samples" + failed_tail + "[Development]");
  counter(b->exporter_send_failed_spans, "tessark_exporter_send_failed_spans", "{span}",
          "Number of spans" + failed_tail + "[Alpha]");
  counter(b->exporter_sent_log_records, "tessark_exporter_sent_log_records", "{record}",
          "Number of log record successfully sent to destination. [Alpha]");
  counter(b->exporter_sent_metric_points, "tessark_exporter_sent_metric_points", "{datapoint}",
          "Number of metric points successfully sent to destination. [Alpha]");
  counter(b->exporter_sent_profile_samples, "tessark_exporter_sent_profile_samples", "{sample}",
          "Number of profile samples successfully sent to destination. [Development]");
  counter(b->exporter_sent_spans, "tessark_exporter_sent_spans", "{span}",
          "Number of spans successfully sent to destination. [Alpha]");
  if (Error err = Join(errs)) return err;
  return b;
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::Int64Observable>& inst, GaugeCallback cb) {
  telemetry::Int64Observable* raw = inst.get();
  auto reg = meter_->RegisterCallback(
      [cb = std::move(cb), raw](const Context& ctx, telemetry::MultiObserver& obs) -> Error {
        ObserverInt64 o(obs, *raw);
        (void)cb(ctx, o);  // a callback's failure never fails a collection
        return {};
      },
      {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(reg).value());
  return {};
}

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
  std::lock_guard lock(mu_);
  for (const auto& reg : registrations_) (void)reg->Unregister();  // withdrawing is best effort
}

}  // namespace quarnel::exporterhelper
