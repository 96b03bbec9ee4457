// Entity events as log records: the state or the deletion of an entity the
// agent observes (a host, a pod ...), in one of two layouts chosen by the
// gate UseEntityEventLayoutGate(), read on
// every call:
//
//   item             gate off                          gate on
//   event kind       attr "otel.entity.event.type"     the record's event name
//                    ("entity_state"/"entity_delete")  ("entity.state"/"entity.delete")
//   entity id        attr "otel.entity.id" (map)       attr "entity.id" (map)
//   entity type      attr "otel.entity.type"           attr "entity.type"
//   description      attr "otel.entity.attributes"     attr "entity.description"
//   report interval  attr "otel.entity.interval" (ms)  attr "entity.report.interval" (s)
//
//   EntityEventsSlice events = NewEntityEventsSlice();
//   EntityEvent e = events.AppendEmpty();
//   e.SetTimestamp(now);
//   e.ID().PutStr("host.id", id);
//   EntityStateDetails st = e.SetEntityState();
//   st.SetEntityType("host");
//   st.SetInterval(60s);
//   tlog::Logs logs = events.ConvertAndMoveToLogs();
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "internal/base/error.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace quarnel::experimentalmetricmetadata {

// The layout gate (alpha; its id is in entity_events.cc);
// registers on first call.
const featuregate::Gate& UseEntityEventLayoutGate();

class EntityStateDetails;
class EntityDeleteDetails;

// One event: a view of its log record.
class EntityEvent {
 public:
  explicit EntityEvent(tlog::LogRecord lr) : lr_(lr) {}
  void SetTimestamp(tcommon::Timestamp ts) const { lr_.SetTimestamp(ts); }
  // The id map, made empty when absent. Emitters put one pair into it: the
  // entity's id key and its id. A non-map value under the key is left as
  // it is and an invalid map is returned (the emitters never store one).
  tcommon::Map ID() const;
  EntityStateDetails SetEntityState() const;
  EntityDeleteDetails SetEntityDelete() const;
  tlog::LogRecord Record() const { return lr_; }

 private:
  void SetEventName(std::string_view name, std::string_view legacy_type) const;
  tlog::LogRecord lr_;
};

class EntityStateDetails {
 public:
  explicit EntityStateDetails(tlog::LogRecord lr) : lr_(lr) {}
  void SetEntityType(std::string_view t) const;
  // The descriptive attributes, made empty when absent.
  tcommon::Map Attributes() const;
  // Milliseconds (gate off) or whole seconds (gate on), truncated.
  void SetInterval(std::chrono::nanoseconds d) const;

 private:
  tlog::LogRecord lr_;
};

class EntityDeleteDetails {
 public:
  explicit EntityDeleteDetails(tlog::LogRecord lr) : lr_(lr) {}
  void SetEntityType(std::string_view t) const;

 private:
  tlog::LogRecord lr_;
};

class EntityEventsSlice {
 public:
  int Len() const { return records_->Len(); }
  EntityEvent At(int i) const { return EntityEvent(records_->At(i)); }
  EntityEvent AppendEmpty() const { return EntityEvent(records_->AppendEmpty()); }
  // A new logs batch: one resource without attributes, one scope without
  // name or version carrying "otel.entity.event_as_log" = true, and the
  // events as its records, moved: the list is empty afterwards.
  tlog::Logs ConvertAndMoveToLogs() const;

 private:
  friend EntityEventsSlice NewEntityEventsSlice();
  EntityEventsSlice() : records_(tlog::NewLogRecordSlice()) {}
  tdata::Owned<tlog::LogRecordSlice> records_;
};

EntityEventsSlice NewEntityEventsSlice();

using ResourceID = std::string;

struct MetadataDelta {
  std::map<std::string, std::string> metadata_to_add{};
  std::map<std::string, std::string> metadata_to_remove{};
  std::map<std::string, std::string> metadata_to_update{};
};

struct MetadataUpdate {
  std::string resource_id_key{};
  ResourceID resource_id{};
  MetadataDelta delta{};
};

// Offered by exporters that accept metadata updates.
class MetadataExporter {
 public:
  virtual ~MetadataExporter() = default;
  virtual Error ConsumeMetadata(const std::vector<MetadataUpdate>& updates) = 0;
};

}  // namespace quarnel::experimentalmetricmetadata
