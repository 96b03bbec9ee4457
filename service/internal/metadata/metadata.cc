/*
 * Turns a meter provider into the service's instruments, hooks process-metric callbacks onto them,
 * and picks the views that thin out telemetry by level. The typed registration methods of a
 * builder wrap a callback with Adapt and hand it to Register, which keeps the meter's registration
 * until Shutdown takes the list and unregisters it. That list is the state mu_ guards.
 * DefaultViews needs no builder, only a level.
 */
#include "service/internal/metadata/metadata.h"

namespace quarnel::service::metadata {

// Both gates are asked anew on each call, so a switched gate shows in the next answer.
bool ReceiverPartialReloadEnabled() {
  return PartialReloadGate().IsEnabled() && PartialReloadReceiversGate().IsEnabled();
}

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& set) {
  auto b = std::make_shared<TelemetryBuilder>();
  b->meter = set.meter_provider->GetMeter(kScopeName);
  // Counters are only noted here, not made: the field keeps a pointer to its declaration and makes
  // an instrument at each Bind. The declaration must therefore outlive the builder; never pass a
  // local one.
  auto make = [&](CounterInstrument& field, const metadatagen::Instrument<telemetry::Counter<int64_t>>& declared) {
    field = CounterInstrument(b->meter, declared);
  };
  make(b->connector_consumed_items, kConnectorConsumedItems);
  make(b->connector_consumed_size, kConnectorConsumedSize);
  make(b->connector_produced_items, kConnectorProducedItems);
  make(b->connector_produced_size, kConnectorProducedSize);
  make(b->exporter_consumed_items, kExporterConsumedItems);
  make(b->exporter_consumed_size, kExporterConsumedSize);
  // The process instruments are made at once, unlike the counters, because registering a callback
  // needs the finished object.
  b->process_cpu_seconds = kProcessCPUSeconds.Make(*b->meter);
  b->process_memory_rss = kProcessMemoryRss.Make(*b->meter);
  b->process_runtime_heap_alloc_bytes = kProcessRuntimeHeapAllocBytes.Make(*b->meter);
  b->process_runtime_total_alloc_bytes = kProcessRuntimeTotalAllocBytes.Make(*b->meter);
  b->process_runtime_total_sys_memory_bytes = kProcessRuntimeTotalSysMemoryBytes.Make(*b->meter);
  b->process_uptime = kProcessUptime.Make(*b->meter);
  make(b->processor_consumed_items, kProcessorConsumedItems);
  make(b->processor_consumed_size, kProcessorConsumedSize);
  make(b->processor_produced_items, kProcessorProducedItems);
  make(b->processor_produced_size, kProcessorProducedSize);
  make(b->receiver_produced_items, kReceiverProducedItems);
  make(b->receiver_produced_size, kReceiverProducedSize);
  return b;
}

Error TelemetryBuilder::Register(const std::shared_ptr<telemetry::ObservableInstrument>& inst, telemetry::Callback cb) {
  // The meter is called before mu_ is taken, so the lock covers only the list. A refused callback
  // leaves nothing for Shutdown to undo.
  auto reg = meter->RegisterCallback(std::move(cb), {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(*reg));
  return {};
}

Error TelemetryBuilder::Shutdown() {
  std::vector<std::shared_ptr<telemetry::Registration>> regs;
  {
    // The swap hands each registration to exactly one Shutdown call, and Unregister then runs
    // without mu_ held.
    std::lock_guard lock(mu_);
    regs.swap(registrations_);
  }
  std::vector<Error> errs;
  for (const auto& reg : regs) {
    // One failure does not stop the loop, so the remaining registrations are still tried.
    if (Error err = reg->Unregister()) errs.push_back(std::move(err));
  }
  return Join(errs);
}

namespace {
// Bridges a typed callback to the meter's general one. The lambda shares ownership of the
// instrument, so the reference inside obs stays valid while the callback exists.
template <class Obs, class Inst, class Cb>
telemetry::Callback Adapt(std::shared_ptr<Inst> inst, Cb cb) {
  return [inst = std::move(inst), cb = std::move(cb)](const Context& ctx, telemetry::MultiObserver& o) -> Error {
    // obs holds references and ends with this call, so cb must not keep it.
    Obs obs(o, *inst);
    (void)cb(ctx, obs);  // the callback's error goes nowhere
    return {};
  };
}
}  // namespace

// The instrument goes in twice, to Register for the meter and to Adapt for the observer, and both
// must be the same one.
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

// Turns the rows that apply at this level into views, in table order. Conditions can hold
// together: Basic gets 15 BelowDetailed and 4 BelowNormal rows, 19 views; Normal gets the 15 and
// the one AtNormal row, 16.
std::vector<sdk::View> DefaultViews(configtelemetry::Level level) {
  // AtNormal suits an instrument whose whole meter is already dropped below Normal.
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
    // A row that does not drop still acts: its instruments are reported without these two keys.
    if (!r.drop) v.excluded_attribute_keys = {"error.type", "error.permanent"};
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quarnel::service::metadata
