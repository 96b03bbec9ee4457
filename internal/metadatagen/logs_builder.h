// The logs builder that every generated member with events wraps: one list
// of log records per enabled event, filled by the record calls of a scrape
// and moved into one resource entry per EmitForResource.
//
// A record carries the event's name, the given timestamp, the trace and
// span IDs of the context's span when both are non-zero, and the event's
// attributes in table order; no body, severity or observed timestamp. At
// emit the events go in table order, each in recording order, then the
// records given to AppendLogRecord; the options apply to the entry, and
// the entry is dropped (with its records) when its resource fails an
// include filter or matches an exclude filter, or when it holds no record.
// Records and entries are moved, never copied; the only copy is the
// resource that WithLogsResource puts on the entry.
//
// One task at a time; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/plain.h"
#include "internal/metadatagen/defs.h"

namespace quarnel {
class Context;
}
namespace quarnel::tlog {
class Logs;
class ResourceLogs;
class LogRecord;
}  // namespace quarnel::tlog
namespace quarnel::tcommon {
class Resource;
}
namespace quarnel::filter {
class Filter;
}

namespace quarnel::metadatagen {

struct FilterRule;

// One attribute value of an event record call, of its attribute's kind.
struct EventValue {
  std::string_view str{};
  int64_t num = 0;
  double dbl = 0;
  bool flag = false;
  // Of a list attribute: its items, converted one by one (an item of a kind
  // the data model has no value for stays empty).
  const Plain::List* list = nullptr;

  static EventValue Str(std::string_view s) { return EventValue{.str = s}; }
  static EventValue Int(int64_t v) { return EventValue{.num = v}; }
  static EventValue Double(double v) { return EventValue{.dbl = v}; }
  static EventValue Bool(bool v) { return EventValue{.flag = v}; }
  static EventValue List(const Plain::List* v) { return EventValue{.list = v}; }
};

using ResourceLogsOption = std::function<void(const tlog::ResourceLogs&)>;
// Copies res over the entry's resource.
ResourceLogsOption WithLogsResource(const tcommon::Resource& res);

class LogsBuilder {
 public:
  // enabled: one per event of member.events, in that order; only enabled
  // events get a record list.
  LogsBuilder(const LogsMemberDef& member, std::vector<bool> enabled, std::string version);
  ~LogsBuilder();
  LogsBuilder(LogsBuilder&&) noexcept;
  LogsBuilder& operator=(LogsBuilder&&) noexcept;

  bool Enabled(size_t event) const;
  // values: one per attribute of the event, in its order (an enumeration's
  // value as its text). Does nothing for a disabled event.
  void Record(size_t event, const Context& ctx, uint64_t ts, std::span<const EventValue> values);
  // A copy of rec goes out after the events of the next EmitForResource.
  void AppendLogRecord(const tlog::LogRecord& rec);

  // Entries whose resource has key and fails the filter are dropped at emit
  // (include: must match; exclude: must not).
  void AddResourceFilter(std::string key, bool include, std::shared_ptr<const filter::Filter> f);

  void EmitForResource(std::span<const ResourceLogsOption> opts);
  // EmitForResource, then the batch of every entry since the last Emit.
  tlog::Logs Emit(std::span<const ResourceLogsOption> opts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The filters of one resource attribute's `events_include` and
// `events_exclude`: a filter for each list given, an empty one included
// (which matches nothing); none for an absent list.
void AddEventFilters(LogsBuilder& b, std::string_view key, const std::optional<std::vector<FilterRule>>& include,
                     const std::optional<std::vector<FilterRule>>& exclude);

}  // namespace quarnel::metadatagen
