// The exporter framework's own instruments, made by one builder per
// recorder (export statistics stage, sending queue, multi-partition batcher).
//
// The instruments are declared in metadata.py, the size histograms' bucket
// boundaries with them. The telemetry API binds attributes when an
// instrument is made, so each synchronous instrument is kept as its
// declaration and a recorder binds it once per attribute set (Bind). The
// four gauges are made once and observed by callbacks that the builder
// registers and Shutdown withdraws.
//
// Meter name: kScopeName, which also names the tracer of the export and
// enqueue spans and is the name the service's default views select.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/telemetry/telemetry.h"
#include "internal/base/error.h"
#include "internal/metadatagen/instrument.h"

namespace quarnel::exporterhelper {

inline constexpr std::string_view kScopeName = "quarnel/exporterhelper";

// One synchronous instrument of the builder, bound per attribute set.
template <typename I>
class Instrument {
 public:
  Instrument() = default;
  Instrument(std::shared_ptr<telemetry::Meter> meter, const metadatagen::Instrument<I>& declared)
      : meter_(std::move(meter)), declared_(&declared) {}

  std::shared_ptr<I> Bind(const telemetry::AttributeSet& attrs) const;
  std::string_view Name() const { return declared_ == nullptr ? std::string_view() : declared_->name; }

 private:
  std::shared_ptr<telemetry::Meter> meter_;
  const metadatagen::Instrument<I>* declared_ = nullptr;
};

using CounterInstrument = Instrument<telemetry::Counter<int64_t>>;
using UpDownCounterInstrument = Instrument<telemetry::UpDownCounter<int64_t>>;
using HistogramInstrument = Instrument<telemetry::Histogram<int64_t>>;

// The observer handed to a gauge callback: one gauge, one collection.
class ObserverInt64 {
 public:
  ObserverInt64(telemetry::MultiObserver& obs, const telemetry::Int64Observable& inst) : obs_(obs), inst_(inst) {}
  void Observe(int64_t value, const telemetry::AttributeSet& attrs = {}) { obs_.ObserveInt64(inst_, value, attrs); }

 private:
  telemetry::MultiObserver& obs_;
  const telemetry::Int64Observable& inst_;
};
using GaugeCallback = std::function<Error(const Context&, ObserverInt64&)>;

class TelemetryBuilder {
 public:
  // Creates every instrument in the fixed order; the failures of the meter
  // are joined into the returned error.
  static Result<std::shared_ptr<TelemetryBuilder>> New(const component::TelemetrySettings& set);

  Error RegisterExporterQueueSizeCallback(GaugeCallback cb);
  Error RegisterExporterQueueCapacityCallback(GaugeCallback cb);
  Error RegisterExporterQueueBatchPartitionCacheSizeCallback(GaugeCallback cb);
  Error RegisterExporterQueueBatchPartitionCacheCapacityCallback(GaugeCallback cb);
  // Withdraws every registration made through the builder.
  void Shutdown();

  CounterInstrument exporter_enqueue_failed_log_records;
  CounterInstrument exporter_enqueue_failed_metric_points;
  CounterInstrument exporter_enqueue_failed_profile_samples;
  CounterInstrument exporter_enqueue_failed_spans;
  HistogramInstrument exporter_enqueue_size;
  HistogramInstrument exporter_enqueue_size_bytes;
  UpDownCounterInstrument exporter_in_flight_requests;
  std::shared_ptr<telemetry::Int64Observable> exporter_queue_batch_partition_cache_capacity;
  std::shared_ptr<telemetry::Int64Observable> exporter_queue_batch_partition_cache_size;
  HistogramInstrument exporter_queue_batch_send_size;
  HistogramInstrument exporter_queue_batch_send_size_bytes;
  std::shared_ptr<telemetry::Int64Observable> exporter_queue_capacity;
  std::shared_ptr<telemetry::Int64Observable> exporter_queue_size;
  CounterInstrument exporter_send_failed_log_records;
  CounterInstrument exporter_send_failed_metric_points;
  CounterInstrument exporter_send_failed_profile_samples;
  CounterInstrument exporter_send_failed_spans;
  CounterInstrument exporter_sent_log_records;
  CounterInstrument exporter_sent_metric_points;
  CounterInstrument exporter_sent_profile_samples;
  CounterInstrument exporter_sent_spans;

 private:
  TelemetryBuilder() = default;
  Error Register(const std::shared_ptr<telemetry::Int64Observable>& inst, GaugeCallback cb);

  std::shared_ptr<telemetry::Meter> meter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;
};
using TelemetryBuilderPtr = std::shared_ptr<TelemetryBuilder>;

}  // namespace quarnel::exporterhelper
