#include "service/internal/metadata/metadata.h"

namespace quarnel::service::metadata {

bool ReceiverPartialReloadEnabled() {
  return PartialReloadGate().IsEnabled() && PartialReloadReceiversGate().IsEnabled();
}

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& set) {
  auto b = std::make_shared<TelemetryBuilder>();
  b->meter = set.meter_provider->GetMeter(kScopeName);
  auto make = [&](CounterInstrument& field, std::string name, std::string description) {
    field = CounterInstrument{b->meter, std::move(name), std::move(description), "{item}"};
  };
  make(b->connector_consumed_items, "tessark.connector.consumed.items",
       "Number of items passed to the connector. [Development]");
  make(b->connector_consumed_size, "tessark.connector.consumed.size",
       "Size of items passed to the connector, based on ProtoMarshaler.Sizer. [Development]");
  make(b->connector_produced_items, "tessark.connector.produced.items",
       "Number of items emitted from the connector. [Development]");
  make(b->connector_produced_size, "tessark.connector.produced.size",
       "Size of items emitted from the connector, based on ProtoMarshaler.Sizer. [Development]");
  make(b->exporter_consumed_items, "tessark.exporter.consumed.items",
       "Number of items passed to the exporter. [Development]");
  make(b->exporter_consumed_size, "tessark.exporter.consumed.size",
       "Size of items passed to the exporter, based on ProtoMarshaler.Sizer. [Development]");
  auto opts = [](std::string description, std::string unit) {
    telemetry::InstrumentOptions o;
    o.description = std::move(description);
    o.unit = std::move(unit);
    return o;
  };
  b->process_cpu_seconds = b->meter->Float64ObservableCounter(
      "tessark_process_cpu_seconds", opts("Total CPU user and system time in seconds [Alpha]", "s"));
  b->process_memory_rss = b->meter->Int64ObservableGauge(
      "tessark_process_memory_rss", opts("Total physical memory (resident set size) [Alpha]", "By"));
  b->process_runtime_heap_alloc_bytes = b->meter->Int64ObservableGauge(
      "tessark_process_runtime_heap_alloc_bytes",
      opts("Bytes of allocated heap objects (see 'mallinfo2(3): uordblks + hblkhd') [Alpha]", "By"));
  b->process_runtime_total_alloc_bytes = b->meter->Int64ObservableCounter(
      "tessark_process_runtime_total_alloc_bytes",
      opts("Cumulative bytes allocated for heap objects (see 'mallinfo2(3): growth of uordblks + hblkhd') [Alpha]",
           "By"));
  b->process_runtime_total_sys_memory_bytes = b->meter->Int64ObservableGauge(
      "tessark_process_runtime_total_sys_memory_bytes",
      opts("Total bytes of memory obtained from the OS (see 'mallinfo2(3): arena + hblkhd') [Alpha]", "By"));
  b->process_uptime = b->meter->Float64ObservableCounter("tessark_process_uptime",
                                                         opts("Uptime of the process [Alpha]", "s"));
  make(b->processor_consumed_items, "tessark.processor.consumed.items",
       "Number of items passed to the processor. [Development]");
  make(b->processor_consumed_size, "tessark.processor.consumed.size",
       "Size of items passed to the processor, based on ProtoMarshaler.Sizer. [Development]");
  make(b->processor_produced_items, "tessark.processor.produced.items",
       "Number of items emitted from the processor. [Development]");
  make(b->processor_produced_size, "tessark.processor.produced.size",
       "Size of items emitted from the processor, based on ProtoMarshaler.Sizer. [Development]");
  make(b->receiver_produced_items, "tessark.receiver.produced.items",
       "Number of items emitted from the receiver. [Development]");
  make(b->receiver_produced_size, "tessark.receiver.produced.size",
       "Size of items emitted from the receiver, based on ProtoMarshaler.Sizer. [Development]");
  return b;
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::ObservableInstrument>& inst, telemetry::Callback cb) {
  auto reg = meter->RegisterCallback(std::move(cb), {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(*reg));
  return {};
}

Error TelemetryBuilder::Shutdown() {
  std::vector<std::shared_ptr<telemetry::Registration>> regs;
  {
    std::lock_guard lock(mu_);
    regs.swap(registrations_);
  }
  std::vector<Error> errs;
  for (const auto& reg : regs) {
    if (Error err = reg->Unregister()) errs.push_back(std::move(err));
  }
  return Join(errs);
}

namespace {
template <class Obs, class Inst, class Cb>
telemetry::Callback Adapt(std::shared_ptr<Inst> inst, Cb cb) {
  return [inst = std::move(inst), cb = std::move(cb)](const Context& ctx, telemetry::MultiObserver& o) -> Error {
    Obs obs(o, *inst);
    (void)cb(ctx, obs);  // the callback's error goes nowhere
    return {};
  };
}
}  // namespace

Error TelemetryBuilder::RegisterProcessCPUSecondsCallback(Float64Callback cb) {
  return Register(process_cpu_seconds, Adapt<ObserverFloat64>(process_cpu_seconds, std::move(cb)));
}
Error TelemetryBuilder::RegisterProcessMemoryRssCallback(Int64Callback cb) {
  return Register(process_memory_rss, Adapt<ObserverInt64>(process_memory_rss, std::move(cb)));
}
Error TelemetryBuilder::RegisterProcessRuntimeHeapAllocBytesCallback(Int64Callback cb) {
  return Register(process_runtime_heap_alloc_bytes,
                  Adapt<ObserverInt64>(process_runtime_heap_alloc_bytes, std::move(cb)));
}
Error TelemetryBuilder::RegisterProcessRuntimeTotalAllocBytesCallback(Int64Callback cb) {
  return Register(process_runtime_total_alloc_bytes,
                  Adapt<ObserverInt64>(process_runtime_total_alloc_bytes, std::move(cb)));
}
Error TelemetryBuilder::RegisterProcessRuntimeTotalSysMemoryBytesCallback(Int64Callback cb) {
  return Register(process_runtime_total_sys_memory_bytes,
                  Adapt<ObserverInt64>(process_runtime_total_sys_memory_bytes, std::move(cb)));
}
Error TelemetryBuilder::RegisterProcessUptimeCallback(Float64Callback cb) {
  return Register(process_uptime, Adapt<ObserverFloat64>(process_uptime, std::move(cb)));
}

std::vector<sdk::View> DefaultViews(configtelemetry::Level level) {
  enum class When { BelowDetailed, BelowNormal, AtNormal };
  struct Row {
    When when;
    std::string_view meter;
    std::string_view instrument;  // empty: all of the meter's
    bool drop;
  };
  static constexpr Row kRows[] = {
      {When::BelowDetailed, kGRPCInstrumentationScope, "", true},
      {When::BelowDetailed, kHTTPInstrumentationScope, "", true},
      {When::BelowDetailed, kProcessorHelperScope, "tessark_processor_internal_duration", true},
      {When::BelowNormal, kArrowRecordScope, "arrow_batch_records", true},
      {When::BelowNormal, kArrowRecordScope, "arrow_schema_resets", true},
      {When::BelowNormal, kArrowRecordScope, "arrow_memory_inuse", true},
      {When::BelowDetailed, kArrowNetstatsScope, "tessark_*_compressed_size", true},
      {When::BelowDetailed, kArrowNetstatsScope, "tessark_exporter_recv", true},
      {When::BelowDetailed, kArrowNetstatsScope, "tessark_exporter_recv_wire", true},
      {When::BelowDetailed, kArrowNetstatsScope, "tessark_receiver_sent", true},
      {When::BelowDetailed, kArrowNetstatsScope, "tessark_receiver_sent_wire", true},
      {When::BelowDetailed, kExporterHelperScope, "tessark_exporter_queue_batch_send_size_bytes", true},
      {When::BelowDetailed, kExporterHelperScope, "tessark_exporter_queue_batch_send_size", true},
      {When::BelowDetailed, kExporterHelperScope, "tessark_exporter_enqueue_size_bytes", true},
      {When::BelowDetailed, kExporterHelperScope, "tessark_exporter_enqueue_size", true},
      {When::BelowDetailed, kExporterHelperScope, "tessark_exporter_send_failed_*", false},
      {When::BelowNormal, kBatchProcessorScope, "", true},
      {When::AtNormal, kBatchProcessorScope, "tessark_processor_batch_batch_send_size_bytes", true},
      {When::BelowDetailed, kScopeName, "tessark.*.consumed.size", true},
      {When::BelowDetailed, kScopeName, "tessark.*.produced.size", true},
  };
  std::vector<sdk::View> out;
  for (const Row& r : kRows) {
    bool on = false;
    switch (r.when) {
      case When::BelowDetailed: on = level < configtelemetry::kLevelDetailed; break;
      case When::BelowNormal: on = level < configtelemetry::kLevelNormal; break;
      case When::AtNormal: on = level == configtelemetry::kLevelNormal; break;
    }
    if (!on) continue;
    sdk::View v{.meter_name = std::string(r.meter), .instrument_pattern = std::string(r.instrument), .drop = r.drop};
    if (!r.drop) v.excluded_attribute_keys = {"error.type", "error.permanent"};
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quarnel::service::metadata
