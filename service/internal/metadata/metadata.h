// The service's own telemetry definitions: its feature gates and
// instruments (generated from metadata.py), the pipeline item and size
// counters that the observed consumers update, and the process metrics.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/telemetry/telemetry.h"
#include "config/configtelemetry/level.h"
#include "internal/metadatagen/instrument.h"
#include "service/internal/metadata/gates/metadata.h"  // generated: the gates and instruments
#include "service/internal/sdk/sdk.h"

namespace quarnel::service::metadata {

// The one identity string under which the service names itself in
// telemetry (its meter's name).
inline constexpr std::string_view kScopeName = "quarnel/service";

// The meter names of the other instrumented packages, as the default views
// select them. A package that makes one of these meters uses this name.
inline constexpr std::string_view kGRPCInstrumentationScope = "quarnel/configgrpc";
inline constexpr std::string_view kHTTPInstrumentationScope = "quarnel/confighttp";
inline constexpr std::string_view kProcessorHelperScope = "quarnel/processorhelper";
inline constexpr std::string_view kArrowRecordScope = "quarnel/arrow/record";
inline constexpr std::string_view kArrowNetstatsScope = "quarnel/arrow/netstats";
inline constexpr std::string_view kExporterHelperScope = "quarnel/exporterhelper";
inline constexpr std::string_view kBatchProcessorScope = "quarnel/batchprocessor";

// True only when service.partialReload and service.partialReloadReceivers
// are both enabled.
bool ReceiverPartialReloadEnabled();

// A synchronous integer counter of the service's meter, as metadata.py
// declares it. The telemetry API binds attributes when an instrument is
// made, so the counter is kept as its declaration and the observed
// consumers bind it once per outcome.
struct CounterInstrument {
  CounterInstrument() = default;
  CounterInstrument(std::shared_ptr<telemetry::Meter> m,
                    const metadatagen::Instrument<telemetry::Counter<int64_t>>& declared)
      : meter(std::move(m)),
        name(declared.name),
        description(declared.description),
        unit(declared.unit),
        declared_(&declared) {}

  std::shared_ptr<telemetry::Meter> meter;
  std::string_view name;
  std::string_view description;
  std::string_view unit;

  std::shared_ptr<telemetry::Counter<int64_t>> Bind(const telemetry::AttributeSet& attrs) const {
    return declared_->Make(*meter, attrs);
  }

 private:
  const metadatagen::Instrument<telemetry::Counter<int64_t>>* declared_ = nullptr;
};

// The observer of one observable instrument, handed to a process-metric
// callback for the duration of one collection.
class ObserverInt64 {
 public:
  ObserverInt64(telemetry::MultiObserver& obs, const telemetry::Int64Observable& inst) : obs_(obs), inst_(inst) {}
  void Observe(int64_t value, const telemetry::AttributeSet& attrs = {}) { obs_.ObserveInt64(inst_, value, attrs); }

 private:
  telemetry::MultiObserver& obs_;
  const telemetry::Int64Observable& inst_;
};
class ObserverFloat64 {
 public:
  ObserverFloat64(telemetry::MultiObserver& obs, const telemetry::Float64Observable& inst) : obs_(obs), inst_(inst) {}
  void Observe(double value, const telemetry::AttributeSet& attrs = {}) { obs_.ObserveFloat64(inst_, value, attrs); }

 private:
  telemetry::MultiObserver& obs_;
  const telemetry::Float64Observable& inst_;
};
using Int64Callback = std::function<Error(const Context&, ObserverInt64&)>;
using Float64Callback = std::function<Error(const Context&, ObserverFloat64&)>;

// The service's instruments, made from one set of telemetry settings: the
// pipeline counters of a component (from that component's settings) and
// the observable process metrics (from the service's own settings).
struct TelemetryBuilder {
  std::shared_ptr<telemetry::Meter> meter;
  CounterInstrument connector_consumed_items;
  CounterInstrument connector_consumed_size;
  CounterInstrument connector_produced_items;
  CounterInstrument connector_produced_size;
  CounterInstrument exporter_consumed_items;
  CounterInstrument exporter_consumed_size;
  std::shared_ptr<telemetry::Float64Observable> process_cpu_seconds;
  std::shared_ptr<telemetry::Int64Observable> process_memory_rss;
  std::shared_ptr<telemetry::Int64Observable> process_runtime_heap_alloc_bytes;
  std::shared_ptr<telemetry::Int64Observable> process_runtime_total_alloc_bytes;
  std::shared_ptr<telemetry::Int64Observable> process_runtime_total_sys_memory_bytes;
  std::shared_ptr<telemetry::Float64Observable> process_uptime;
  CounterInstrument processor_consumed_items;
  CounterInstrument processor_consumed_size;
  CounterInstrument processor_produced_items;
  CounterInstrument processor_produced_size;
  CounterInstrument receiver_produced_items;
  CounterInstrument receiver_produced_size;

  // Each registers cb as the collection callback of its one instrument.
  // The callback's error goes nowhere: the collection carries on. A
  // registration the meter refuses returns the meter's error.
  Error RegisterProcessCPUSecondsCallback(Float64Callback cb);
  Error RegisterProcessMemoryRssCallback(Int64Callback cb);
  Error RegisterProcessRuntimeHeapAllocBytesCallback(Int64Callback cb);
  Error RegisterProcessRuntimeTotalAllocBytesCallback(Int64Callback cb);
  Error RegisterProcessRuntimeTotalSysMemoryBytesCallback(Int64Callback cb);
  Error RegisterProcessUptimeCallback(Float64Callback cb);

  // Unregisters every callback registered through this builder, so that no
  // collection that starts afterwards calls them (one already running may
  // still finish its call). The instruments stay usable. Errors of the
  // unregistrations are joined; calling it again does nothing.
  Error Shutdown();

 private:
  Error Register(const std::shared_ptr<telemetry::ObservableInstrument>& inst, telemetry::Callback cb);

  std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;  // guarded by mu_
};

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& set);

// The views that make the telemetry level take effect: below Detailed the
// HTTP and gRPC instrumentation, the service's size counters and a few
// costly instruments are dropped and the exporters' send-failure counters
// lose their error attributes; below Normal the batch processor's
// instruments are dropped. Empty at Detailed. A new list on every call.
std::vector<sdk::View> DefaultViews(configtelemetry::Level level);

}  // namespace quarnel::service::metadata
