// The paths of a log record, for any record type offering GetLogRecord:
//
//   time_unix_nano, observed_time_unix_nano, time, observed_time,
//   severity_number, severity_text, body, body.string, body[...],
//   attributes[...], dropped_attributes_count, flags, trace_id[.string],
//   span_id[.string], event_name
#pragma once

#include <string_view>

#include "tdata/tlog/logs.h"
#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxlog {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"time_unix_nano", "int", "the event time, Unix nanoseconds"},
    {"observed_time_unix_nano", "int", "when the record was observed, Unix nanoseconds"},
    {"time", "time", "the event time"},
    {"observed_time", "time", "when the record was observed"},
    {"severity_number", "int", "the severity (the SEVERITY_NUMBER_* symbols)"},
    {"severity_text", "string", "the severity as the source wrote it"},
    {"body", "any", "the body, of whatever type"},
    {"body.string", "string", "the body as text"},
    {"body[\"key\"]", "any", "an entry of a map body (`body[0]` of a list body)"},
    {"attributes[\"key\"]", "map value", "an attribute of the record (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"flags", "int", "the record's flags"},
    {"trace_id", "bytes", "the trace the record belongs to"},
    {"trace_id.string", "string", "the trace identifier in hexadecimal"},
    {"span_id", "bytes", "the span the record belongs to"},
    {"span_id.string", "string", "the span identifier in hexadecimal"},
    {"event_name", "string", "the name of the event the record stands for"},
};

// Goes, together with kDocs, into each error PathGetSetter builds, so a rejected path is reported
// with its context and the page that lists the valid ones.
inline constexpr std::string_view kName = "log";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-log";

namespace internal {

// The error for a key path such as `body["key"]` on a body that is neither a map nor a list; `t`
// is the type found instead.
Error BodyNotIndexable(tcommon::ValueType t);

// The accessor behind `body[...]`. A body's type can differ from record to record, so it is looked
// at on each call and not when the path is resolved. The same path can therefore succeed on one
// record and give BodyNotIndexable on the next, for example `body["a"]` on a map body and then on
// a text body.
template <class K>
class IndexedBody final : public GetSetter<K> {
 public:
  // Takes the list by value and moves it in. PathGetSetter passes a const list, so the copy is
  // made on the way in and the accessor keeps its own list once path resolution is over.
  explicit IndexedBody(std::vector<KeyPtr<K>> keys) : keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override {
    tcommon::Value body = t->GetLogRecord().Body();
    switch (body.Type()) {
      case tcommon::ValueType::Map: return ctxutil::GetMapValue<K>(c, t, body.Map(), keys_);
      case tcommon::ValueType::Slice: return ctxutil::GetSliceValue<K>(c, t, body.Slice(), keys_);
      default: return BodyNotIndexable(body.Type());
    }
  }
  // Writes into the map or list the body already holds. A body of another type is not turned into
  // a container: the call returns the error and leaves the body as it was.
  Error Set(const Context& c, K* t, const Val& v) const override {
    tcommon::Value body = t->GetLogRecord().Body();
    switch (body.Type()) {
      case tcommon::ValueType::Map: return ctxutil::SetMapValue<K>(c, t, body.Map(), keys_, v);
      case tcommon::ValueType::Slice: return ctxutil::SetSliceValue<K>(c, t, body.Slice(), keys_, v);
      default: return BodyNotIndexable(body.Type());
    }
  }

 private:
  std::vector<KeyPtr<K>> keys_;
};

// Builds the accessor of a plain text field from a getter and a setter over the record. A value
// that is not a string is refused before `set` runs, so a failed write leaves the field unchanged.
template <class K, class Get, class Set>
GetSetterPtr<K> StringField(Get get, Set set) {
  return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return Val::View(get(t)); },
                                    [set](K* t, const Val& v) -> Error {
                                      Result<std::string_view> s = ctxutil::ExpectString(v);
                                      if (!s.ok()) return s.error();
                                      set(t, *s);
                                      return {};
                                    });
}

}  // namespace internal

// Resolves a path to its accessor. Names are compared here, once; the returned accessor holds only
// what it needs and receives the record as an argument, so one accessor serves many records. An
// unknown name, or an unknown section after `body`, `trace_id` or `span_id`, fails here before a
// record is touched.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  using ctxcommon::MakeAccessor;
  // There is no path to print, so "nil" stands for both the segment and the whole path.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  // Names the segment at fault beside the full path: `body.foo` reports "foo". It captures locals
  // by reference, so use it only during this call and never inside a returned accessor.
  auto fail = [&](const std::string& segment) { return ctxerror::New(segment, path->String(), kName, kDocs); };
  // Four names, two independent choices: which timestamp, and in which form.
  // "observed_time_unix_nano" gives observed = true and as_time = false; "time" gives false and
  // true.
  if (name == "time_unix_nano" || name == "observed_time_unix_nano" || name == "time" || name == "observed_time") {
    bool observed = name.starts_with("observed");
    bool as_time = !name.ends_with("unix_nano");
    // The helpers capture `observed` by value because the accessors that copy them are used after
    // this function has returned.
    auto get_ts = [observed](K* t) {
      return observed ? t->GetLogRecord().ObservedTimestamp() : t->GetLogRecord().Timestamp();
    };
    auto set_ts = [observed](K* t, tcommon::Timestamp ts) {
      if (observed) {
        t->GetLogRecord().SetObservedTimestamp(ts);
      } else {
        t->GetLogRecord().SetTimestamp(ts);
      }
    };
    // Both forms work on the same stored timestamp, so a write through `time` changes what
    // `time_unix_nano` reads. Only the conversion differs, and a failed one returns before the
    // record is changed.
    if (as_time) {
      return MakeAccessor<K>([get_ts](K* t) -> Result<Val> { return ctxcommon::TimeVal(get_ts(t)); },
                             [set_ts](K* t, const Val& v) -> Error {
                               Result<tcommon::Timestamp> ts = ctxcommon::TimeOf(v);
                               if (!ts.ok()) return ts.error();
                               set_ts(t, *ts);
                               return {};
                             });
    }
    return MakeAccessor<K>([get_ts](K* t) -> Result<Val> { return ctxcommon::NanosVal(get_ts(t)); },
                           [set_ts](K* t, const Val& v) -> Error {
                             Result<tcommon::Timestamp> ts = ctxcommon::NanosOf(v);
                             if (!ts.ok()) return ts.error();
                             set_ts(t, *ts);
                             return {};
                           });
  }
  if (name == "severity_number") {
    return MakeAccessor<K>(
        [](K* t) -> Result<Val> { return Val::Int(static_cast<int32_t>(t->GetLogRecord().SeverityNumber())); },
        [](K* t, const Val& v) -> Error {
          Result<int32_t> n = ctxcommon::LowI32(v);
          if (!n.ok()) return n.error();
          // The number is not compared with the named severities: a value without a symbol is
          // stored as it is.
          t->GetLogRecord().SetSeverityNumber(static_cast<tlog::SeverityNumber>(*n));
          return {};
        });
  }
  // Writes the text alone; `severity_number` is not derived from it, nor the text from the number.
  if (name == "severity_text") {
    return internal::StringField<K>([](K* t) { return t->GetLogRecord().SeverityText(); },
                                    [](K* t, std::string_view s) { t->GetLogRecord().SetSeverityText(s); });
  }
  if (name == "event_name") {
    return internal::StringField<K>([](K* t) { return t->GetLogRecord().EventName(); },
                                    [](K* t, std::string_view s) { t->GetLogRecord().SetEventName(s); });
  }
  // Three forms, tested in this order: a following section (`body.string`), keys (`body["key"]`,
  // `body[0]`), then the whole body.
  if (name == "body") {
    if (Path<K>* next = path->Next()) {
      if (next->Name() != "string") return fail(next->Name());
      // Reading turns the body into text whatever its type. Writing makes the body a string, so
      // the entries of a former map or list body are gone afterwards.
      return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::Str(t->GetLogRecord().Body().AsString()); },
                             [](K* t, const Val& v) -> Error {
                               Result<std::string_view> s = ctxutil::ExpectString(v);
                               if (!s.ok()) return s.error();
                               std::string copy(*s);  // the text may lie in the body
                               t->GetLogRecord().Body().SetStr(copy);
                               return {};
                             });
    }
    const std::vector<KeyPtr<K>>& keys = path->Keys();
    // Chosen by the presence of keys alone; whether the body can be indexed is decided on each Get
    // and Set.
    if (!keys.empty()) return GetSetterPtr<K>(std::make_shared<const internal::IndexedBody<K>>(keys));
    return MakeAccessor<K>([](K* t) -> Result<Val> { return tslcommon::GetValue(t->GetLogRecord().Body()); },
                           [](K* t, const Val& v) -> Error { return ctxutil::SetValue(t->GetLogRecord().Body(), v); });
  }
  // MapPath receives the keys, if there are some, and so serves both the whole map and a single
  // entry. The lambda fetches the map from the record it is given, so no map is tied to the
  // accessor.
  if (name == "attributes") {
    return ctxcommon::MapPath<K>([](K* t) { return t->GetLogRecord().Attributes(); }, path->Keys());
  }
  if (name == "dropped_attributes_count") {
    return MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetLogRecord().DroppedAttributesCount()); },
        [](K* t, const Val& v) -> Error {
          Result<uint32_t> n = ctxcommon::LowU32(v);
          if (!n.ok()) return n.error();
          t->GetLogRecord().SetDroppedAttributesCount(*n);
          return {};
        });
  }
  if (name == "flags") {
    return MakeAccessor<K>([](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetLogRecord().Flags().AsUint32()); },
                           [](K* t, const Val& v) -> Error {
                             Result<uint32_t> n = ctxcommon::LowU32(v);
                             if (!n.ok()) return n.error();
                             // The integer is wrapped as it comes, with no masking or check of
                             // single bits here.
                             t->GetLogRecord().SetFlags(tlog::LogRecordFlags(*n));
                             return {};
                           });
  }
  // `trace_id` works with an identifier value, `trace_id.string` with its hexadecimal text; both
  // read and write the same field.
  if (name == "trace_id") {
    if (Path<K>* next = path->Next()) {
      if (next->Name() != "string") return fail(next->Name());
      return MakeAccessor<K>(
          [](K* t) -> Result<Val> { return Val::Str(ctxcommon::HexOf(t->GetLogRecord().TraceID())); },
          [](K* t, const Val& v) -> Error {
            Result<std::string_view> s = ctxutil::ExpectString(v);
            if (!s.ok()) return s.error();
            // Two checks come before the write: the value must be a string, and the string must
            // parse as an identifier. Failing either one keeps the old identifier.
            Result<tcommon::TraceID> id = ctxcommon::ParseTraceID(*s);
            if (!id.ok()) return id.error();
            t->GetLogRecord().SetTraceID(*id);
            return {};
          });
    }
    return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::OfTraceID(t->GetLogRecord().TraceID()); },
                           [](K* t, const Val& v) -> Error {
                             // The bare form does not parse hexadecimal text here; the value goes
                             // to ExpectTraceID, whose error is returned as it is.
                             Result<tcommon::TraceID> id = ctxutil::ExpectTraceID(v);
                             if (!id.ok()) return id.error();
                             t->GetLogRecord().SetTraceID(*id);
                             return {};
                           });
  }
  // Same two forms as `trace_id`, but with the span identifier's own parse and check functions;
  // the two types are not interchangeable.
  if (name == "span_id") {
    if (Path<K>* next = path->Next()) {
      if (next->Name() != "string") return fail(next->Name());
      return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::Str(ctxcommon::HexOf(t->GetLogRecord().SpanID())); },
                             [](K* t, const Val& v) -> Error {
                               Result<std::string_view> s = ctxutil::ExpectString(v);
                               if (!s.ok()) return s.error();
                               Result<tcommon::SpanID> id = ctxcommon::ParseSpanID(*s);
                               if (!id.ok()) return id.error();
                               t->GetLogRecord().SetSpanID(*id);
                               return {};
                             });
    }
    return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::OfSpanID(t->GetLogRecord().SpanID()); },
                           [](K* t, const Val& v) -> Error {
                             Result<tcommon::SpanID> id = ctxutil::ExpectSpanID(v);
                             if (!id.ok()) return id.error();
                             t->GetLogRecord().SetSpanID(*id);
                             return {};
                           });
  }
  // Names are matched exactly, including case, so "Body" ends up here.
  return fail(name);
}

}  // namespace quarnel::tsl::ctxlog
