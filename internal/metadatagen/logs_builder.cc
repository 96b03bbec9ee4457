/*
 * Gathers event records in one list per enabled event and moves them, resource by resource, into a
 * batch. Record and AppendLogRecord fill the lists; EmitForResource joins them under a new
 * resource entry, applies the options and takes the entry out again if it has no records or a
 * filter refuses its resource. Emit does the same and then hands over the batch and starts a new
 * one. Names from the member's tables are borrowed, so the tables must outlive the batches.
 */
#include "internal/metadatagen/logs_builder.h"

#include <algorithm>
#include <optional>

#include "component/filter/filter.h"
#include "component/telemetry/telemetry.h"
#include "internal/base/context.h"
#include "internal/base/plain.h"
#include "internal/metadatagen/config.h"
#include "tdata/tcommon/held_text.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tlog/logs.h"

namespace quarnel::metadatagen {

namespace {

// A text of the member's tables (static storage, alive as long as the
// program): the batch points at it instead of holding a copy.
void BorrowStaticText(tdata::Text& t, std::string_view v) { t.Borrow(v.data(), v.size()); }

}  // namespace

struct LogsBuilder::Impl {
  // Kept by address, and events below runs parallel to its events: the same index means the same
  // event.
  const LogsMemberDef* member = nullptr;
  std::string version;
  // One per event; a list only for an enabled event.
  std::vector<std::optional<tdata::Owned<tlog::LogRecordSlice>>> events;
  std::optional<tdata::Owned<tlog::LogRecordSlice>> appended;
  tlog::Logs buffer = tlog::NewLogs();
  // Valid only as long as the current buffer, so it has to be cleared whenever buffer is replaced.
  std::string_view held_version;  // version, on buffer's memory
  struct ResourceFilter {
    std::string key;
    bool include = true;
    std::shared_ptr<const filter::Filter> f;
  };
  std::vector<ResourceFilter> filters;

  // Include filters run in pass 0 and exclude filters in pass 1, and a resource must get past each
  // of them. A filter whose attribute is missing is skipped: an include of "gold" on tier drops
  // tier=silver but keeps a resource without tier.
  bool Keep(const tcommon::Resource& res) const {
    tcommon::Map attrs = res.Attributes();
    for (int pass = 0; pass < 2; ++pass) {
      for (const ResourceFilter& f : filters) {
        if (f.include != (pass == 0)) continue;
        auto [v, found] = attrs.Get(f.key);
        if (!found) continue;
        const bool matches = f.f->Matches(Plain(v.AsString()));
        if (f.include ? !matches : matches) return false;
      }
    }
    return true;
  }
};

LogsBuilder::LogsBuilder(const LogsMemberDef& member, std::vector<bool> enabled, std::string version)
    : impl_(std::make_unique<Impl>()) {
  impl_->member = &member;
  impl_->version = std::move(version);
  impl_->events.resize(member.events.size());
  // Events past the end of a shorter enabled list stay disabled.
  for (size_t i = 0; i < member.events.size() && i < enabled.size(); ++i) {
    if (enabled[i]) impl_->events[i].emplace(tlog::NewLogRecordSlice());
  }
}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
LogsBuilder::~LogsBuilder() = default;
LogsBuilder::LogsBuilder(LogsBuilder&&) noexcept = default;
LogsBuilder& LogsBuilder::operator=(LogsBuilder&&) noexcept = default;

bool LogsBuilder::Enabled(size_t event) const {
  return event < impl_->events.size() && impl_->events[event].has_value();
}

// Values go with the event's attributes by position, and what is surplus on either side is
// ignored. The attribute's kind decides which member of EventValue is read, so the caller must
// fill that one.
void LogsBuilder::Record(size_t event, const Context& ctx, uint64_t ts, std::span<const EventValue> values) {
  if (!Enabled(event)) return;
  const EventDef& def = *impl_->member->events[event];
  tlog::LogRecord rec = (*impl_->events[event])->AppendEmpty();
  tdata::LogRecord* orig = rec.GetOrig();
  BorrowStaticText(orig->EventName, def.name);
  orig->TimeUnixNano = ts;
  // Without a valid span in the context the record's trace and span IDs are left unset.
  if (const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(ctx); sc != nullptr && sc->IsValid()) {
    rec.SetTraceID(tcommon::TraceID(sc->trace_id));
    rec.SetSpanID(tcommon::SpanID(sc->span_id));
  }
  tcommon::Map attrs = rec.Attributes();
  tcommon::Map::List* list = attrs.GetOrig();
  tdata::Arena* arena = &rec.GetState()->GetArena();
  const size_t n = std::min(def.attributes.size(), values.size());
  list->reserve(list->size() + n, arena);
  for (size_t i = 0; i < n; ++i) {
    const AttributeDef& a = *def.attributes[i];
    tdata::KeyValue& kv = list->emplace_back(arena);
    BorrowStaticText(kv.Key, a.key);
    const EventValue& v = values[i];
    switch (a.kind) {
      case AttributeKind::Int: kv.Value.Value.emplace<tdata::AnyValue::kIntValue>(v.num); break;
      case AttributeKind::Double: kv.Value.Value.emplace<tdata::AnyValue::kDoubleValue>(v.dbl); break;
      case AttributeKind::Bool: kv.Value.Value.emplace<tdata::AnyValue::kBoolValue>(v.flag); break;
      case AttributeKind::Slice: {
        // An empty list when none is given; items of kinds without a value
        // stay empty, the others are kept.
        tcommon::Slice items = tcommon::Value(&kv.Value, rec.GetState()).SetEmptySlice();
        if (v.list != nullptr) (void)items.FromRaw(*v.list);
        break;
      }
      case AttributeKind::Enum:
        // The enumeration's texts are the table's: borrowed.
        BorrowStaticText(kv.Value.Value.emplace<tdata::AnyValue::kStringValue>(), v.str);
        break;
      // Assigned through the record's arena, not borrowed, as this text may come from anywhere; an
      // Enum's text must be a static one.
      case AttributeKind::Str: kv.Value.Value.emplace<tdata::AnyValue::kStringValue>().Assign(v.str, arena); break;
    }
  }
  list->Touch();
}

void LogsBuilder::AppendLogRecord(const tlog::LogRecord& rec) {
  if (!impl_->appended) impl_->appended.emplace(tlog::NewLogRecordSlice());
  rec.CopyTo((*impl_->appended)->AppendEmpty());
}

// Keep calls f without a check, so it must not be null.
void LogsBuilder::AddResourceFilter(std::string key, bool include, std::shared_ptr<const filter::Filter> f) {
  impl_->filters.push_back({std::move(key), include, std::move(f)});
}

void LogsBuilder::EmitForResource(std::span<const ResourceLogsOption> opts) {
  Impl& im = *impl_;
  tlog::ResourceLogsSlice entries = im.buffer.ResourceLogs();
  tlog::ResourceLogs rl = entries.AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  BorrowStaticText(sl.Scope().GetOrig()->Name, im.member->scope_name);
  // The version is the builder's: held once by the batch, which may outlive
  // the builder, and borrowed by each entry.
  if (im.held_version.size() != im.version.size()) {
    // The version is fixed at construction, so comparing sizes is enough: for "1.2.0" the first
    // entry of a batch sees 0 against 5 and stores the text, later ones see 5 and reuse it.
    im.held_version = tcommon::HoldText(im.buffer.GetState(), im.version);
  }
  sl.Scope().GetOrig()->Version.Borrow(im.held_version.data(), im.held_version.size());
  tlog::LogRecordSlice records = sl.LogRecords();
  // Moving empties the lists, so records of a resource that is dropped below don't turn up under
  // the next one.
  for (auto& list : im.events) {
    if (list && (*list)->Len() > 0) (*list)->MoveAndAppendTo(records);
  }
  for (const ResourceLogsOption& opt : opts) opt(rl);
  if (im.appended) {
    if ((*im.appended)->Len() > 0) (*im.appended)->MoveAndAppendTo(records);
    im.appended.reset();
  }
  // Has to come after the options, since they are what sets the resource that Keep reads.
  if (records.Len() > 0 && im.Keep(rl.Resource())) return;
  const int last = entries.Len() - 1;
  int i = 0;
  // The predicate gets no index, so i counts the calls: with three entries last is 2, and only the
  // third call returns true. Entries of earlier resources stay.
  entries.RemoveIf([&](const tlog::ResourceLogs&) { return i++ == last; });
}

tlog::Logs LogsBuilder::Emit(std::span<const ResourceLogsOption> opts) {
  EmitForResource(opts);
  tlog::Logs out = impl_->buffer;
  impl_->buffer = tlog::NewLogs();
  // Without this the sizes would still agree and the new batch would borrow text from the memory
  // of the one just given away.
  impl_->held_version = {};
  return out;
}

ResourceLogsOption WithLogsResource(const tcommon::Resource& res) {
  tcommon::Resource r = res;
  // Captured by value, because the option may run after the reference res has ended.
  return [r](const tlog::ResourceLogs& rl) { r.CopyTo(rl.Resource()); };
}

void AddEventFilters(LogsBuilder& b, std::string_view key, const std::optional<std::vector<FilterRule>>& include,
                     const std::optional<std::vector<FilterRule>>& exclude) {
  for (const auto* list : {&include, &exclude}) {
    // An absent list adds no filter, but a given empty one does, and it matches nothing: as an
    // include it drops every resource that has the attribute, as an exclude it drops none.
    if (!list->has_value()) continue;
    std::vector<filter::Config> rules;
    rules.reserve((*list)->size());
    for (const FilterRule& r : **list) rules.push_back({.strict = r.strict, .regex = r.regexp});
    b.AddResourceFilter(std::string(key), list == &include, filter::CreateFilter(rules));
  }
}

}  // namespace quarnel::metadatagen
