/*
 * Writes entity state and delete events into log records, under keys and units picked by the
 * layout gate. An event, its state details and its delete details hold the same record, so each
 * setter writes straight to it. The slice collects the records until ConvertAndMoveToLogs moves
 * them into a batch with a marked scope.
 */
#include "pkg/experimentalmetricmetadata/entity_events.h"

namespace quarnel::experimentalmetricmetadata {

const featuregate::Gate& UseEntityEventLayoutGate() {
  // The static reference makes registration run once, however often the gate is asked for.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.experimentalmetricmetadata.useEntityEventsSpecification", featuregate::Stage::Alpha,
      {.description = "When enabled, emit entity events using the OpenTelemetry entity events specification log "
                      "record format.",
       .from_version = "v0.156.0"});
  return gate;
}

namespace {

// Asked anew for every key, so the gate must not change while an event is being filled, or its
// record would mix both layouts.
bool NewLayout() { return UseEntityEventLayoutGate().IsEnabled(); }
std::string_view IDKey() { return NewLayout() ? "entity.id" : "otel.entity.id"; }
std::string_view TypeKey() { return NewLayout() ? "entity.type" : "otel.entity.type"; }
std::string_view AttributesKey() { return NewLayout() ? "entity.description" : "otel.entity.attributes"; }

// Finds the map under the key or creates it, so repeated calls add to one map.
tcommon::Map MapUnder(const tcommon::Map& attrs, std::string_view key) {
  auto [v, ok] = attrs.Get(key);
  if (!ok) return attrs.PutEmptyMap(key);
  if (v.Type() != tcommon::ValueType::Map) return tcommon::Map();
  return v.Map();
}

}  // namespace

tcommon::Map EntityEvent::ID() const { return MapUnder(lr_.Attributes(), IDKey()); }

// Takes both spellings of the kind and stores one: the event name with the gate on, the attribute
// with it off.
void EntityEvent::SetEventName(std::string_view name, std::string_view legacy_type) const {
  if (NewLayout()) {
    lr_.SetEventName(name);
  } else {
    lr_.Attributes().PutStr("otel.entity.event.type", legacy_type);
  }
}

EntityStateDetails EntityEvent::SetEntityState() const {
  SetEventName("entity.state", "entity_state");
  return EntityStateDetails(lr_);
}

EntityDeleteDetails EntityEvent::SetEntityDelete() const {
  SetEventName("entity.delete", "entity_delete");
  return EntityDeleteDetails(lr_);
}

void EntityStateDetails::SetEntityType(std::string_view t) const { lr_.Attributes().PutStr(TypeKey(), t); }
void EntityDeleteDetails::SetEntityType(std::string_view t) const { lr_.Attributes().PutStr(TypeKey(), t); }

tcommon::Map EntityStateDetails::Attributes() const { return MapUnder(lr_.Attributes(), AttributesKey()); }

void EntityStateDetails::SetInterval(std::chrono::nanoseconds d) const {
  if (NewLayout()) {
    const double secs = static_cast<double>(d.count()) / 1e9;
    // The cast drops the fraction: 1500 ms is 1.5 s and is stored as 1. With the gate off the same
    // interval is stored as 1500.
    lr_.Attributes().PutInt("entity.report.interval", static_cast<int64_t>(secs));
  } else {
    lr_.Attributes().PutInt("otel.entity.interval", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
}

tlog::Logs EntityEventsSlice::ConvertAndMoveToLogs() const {
  tlog::Logs logs = tlog::NewLogs();
  auto scope = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  // The marker has the same key in both layouts.
  scope.Scope().Attributes().PutBool("otel.entity.event_as_log", true);
  records_->MoveAndAppendTo(scope.LogRecords());
  return logs;
}

EntityEventsSlice NewEntityEventsSlice() { return EntityEventsSlice(); }

}  // namespace quarnel::experimentalmetricmetadata
