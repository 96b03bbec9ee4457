// The paths of a span, for any record type offering GetSpan (the span and
// span event contexts):
//
//   trace_id[.string], span_id[.string], parent_span_id[.string],
//   trace_state, trace_state["key"], name, kind, kind.string,
//   kind.deprecated_string, start_time_unix_nano, end_time_unix_nano,
//   start_time, end_time, attributes[...], dropped_attributes_count, events,
//   dropped_events_count, links, dropped_links_count, status, status.code,
//   status.message, flags
//
// Errors name the span context whichever context binds the path.
#pragma once

#include <string_view>

#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxspan {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"trace_id", "bytes", "the span's trace"},
    {"trace_id.string", "string", "the trace identifier in hexadecimal"},
    {"span_id", "bytes", "the span's identifier"},
    {"span_id.string", "string", "the span identifier in hexadecimal"},
    {"parent_span_id", "bytes", "the parent span's identifier"},
    {"parent_span_id.string", "string", "the parent span identifier in hexadecimal"},
    {"trace_state", "string", "the W3C trace state"},
    {"trace_state[\"key\"]", "string", "one entry of the trace state"},
    {"name", "string", "the span's name"},
    {"kind", "int", "the span's kind (SPAN_KIND_* symbols)"},
    {"kind.string", "string", "the kind's name (\"Server\" ...)"},
    {"kind.deprecated_string", "string", "the kind's older name (\"SPAN_KIND_SERVER\" ...)"},
    {"start_time_unix_nano", "int", "the span's start, Unix nanoseconds"},
    {"end_time_unix_nano", "int", "the span's end, Unix nanoseconds"},
    {"start_time", "time", "the span's start"},
    {"end_time", "time", "the span's end"},
    {"attributes[\"key\"]", "map value", "an attribute of the span (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"events", "list", "the span's events"},
    {"dropped_events_count", "int", "the events dropped before the data arrived"},
    {"links", "list", "the span's links"},
    {"dropped_links_count", "int", "the links dropped before the data arrived"},
    {"status", "map", "the span's status"},
    {"status.code", "int", "the status code (STATUS_CODE_* symbols)"},
    {"status.message", "string", "the status message"},
    {"flags", "int", "the span's flags"},
};

// Given to ctxerror::New for a null path and for each segment PathGetSetter does not know,
// together with kDocs.
inline constexpr std::string_view kName = "span";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-span";

// The value type names of the span's records (%T of the type errors).
inline constexpr const char* kStatusType = "ttrace.Status";
// The events path passes this one constant to both RecordValue and SetPSliceValue, so what it
// reads and what it accepts on a write go by the same type name. The links path does the same with
// its own constant.
inline constexpr const char* kSpanEventSliceType = "ttrace.SpanEventSlice";
inline constexpr const char* kSpanLinkSliceType = "ttrace.SpanLinkSlice";

// The span kind and status code symbols.
const ctxcommon::EnumTable& Symbols();
// Kinds and status codes share one table, so SPAN_KIND_SERVER and STATUS_CODE_ERROR both give 2.
// The number alone does not tell which enum the symbol came from.
Result<int64_t> ParseEnum(const std::string* symbol);

namespace internal {

// Picks the identifier that IDPath reads and writes. kTrace goes with the TraceID type, while
// kSpan and kParent share SpanID, which is why the code below tests for kTrace first.
enum class IDField { kTrace, kSpan, kParent };

// Trace-state member reads and writes on the stored text: a text that does
// not parse reads as no value and takes no write; a key or value the rules
// refuse is not written. Neither is an error.
Val TraceStateMember(std::string_view stored, std::string_view key);
// An accepted write renders the whole list again with the member in front: setting b to 3 on "a=1,
// b=2" leaves "b=3,a=1", without the blank.
void SetTraceStateMember(ttrace::Span span, std::string_view key, std::string_view value);
// Lets TraceStateKey stop before it evaluates a key expression. Empty text parses as a list with
// no members, so a span without trace state can still take a member.
bool TraceStateParses(std::string_view stored);
// Tries kinds 0 to 5 in the requested spelling and compares exactly, case included: "Server" gives
// 2 when deprecated is false, and "SPAN_KIND_SERVER" gives 2 when it is true. Without a match, out
// is left untouched and the error quotes the text.
Error KindFromString(std::string_view text, bool deprecated, int32_t* out);
// Gives empty text for a kind outside 0 to 5, which also keeps the index inside the name arrays.
// The views point at string literals, so they stay valid whatever happens to the span.
std::string_view KindString(int32_t kind, bool deprecated);
// Fails before dest is touched when v is not a status record.
Error CopyStatus(ttrace::Status dest, const Val& v);

// Accessor for trace_state["key"]. It holds the key expression and no record, so key and span are
// looked up on each access. The list rules themselves live in TraceState; this class decides what
// counts as an error: a value that is not a string, a key expression that fails or a key that is
// not a string. A stored text that does not parse, or a key or value the rules refuse, passes
// silently.
template <class K>
class TraceStateKey final : public GetSetter<K> {
 public:
  explicit TraceStateKey(KeyPtr<K> key) : key_(std::move(key)) {}
  Result<Val> Get(const Context& c, K* t) const override {
    std::string_view stored = t->GetSpan().TraceState().AsRaw();
    // Comes before the key is evaluated, so with an unparseable text a failing key expression is
    // not reported. An empty text goes on from here, and a member it lacks reads as an empty
    // string rather than as no value.
    if (!TraceStateParses(stored)) return Val();
    Result<std::string> k = Key(c, t);
    if (!k.ok()) return k.error();
    return TraceStateMember(stored, *k);
  }
  Error Set(const Context& c, K* t, const Val& v) const override {
    // The type check comes first, so a value that is not a string is an error even when the stored
    // text would take no write.
    Result<std::string_view> s = ctxutil::ExpectString(v);
    if (!s.ok()) return s.error();
    // Success without a write: the unparseable text is kept as it is instead of being replaced by
    // a list with one member.
    if (!TraceStateParses(t->GetSpan().TraceState().AsRaw())) return {};
    Result<std::string> k = Key(c, t);
    if (!k.ok()) return k.error();
    SetTraceStateMember(t->GetSpan(), *k, *s);
    return {};
  }

 private:
  // Evaluates the key expression against the current context and record. There are two ways to
  // fail: the expression itself returns an error, or it yields an empty optional, which becomes
  // the indexing type error.
  Result<std::string> Key(const Context& c, K* t) const {
    Result<std::optional<std::string>> s = key_->String(c, t);
    if (!s.ok()) return s.error();
    if (!*s) return Error::New("trace_state indexing type must be a string");
    return std::move(**s);
  }
  KeyPtr<K> key_;
};

// Builds the accessor shared by the dropped_*_count paths. get and set take the span itself, so
// the same pair serves any record type K, and they are captured by value because the accessor
// outlives this call. flags has its own setter, since it checks the range explicitly.
template <class K, class Get, class Set>
GetSetterPtr<K> U32Field(Get get, Set set) {
  return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return ctxcommon::U32Val(get(t->GetSpan())); },
                                    [set](K* t, const Val& v) -> Error {
                                      Result<uint32_t> n = ctxcommon::LowU32(v);
                                      // The conversion ends before set runs, so a failed one
                                      // leaves the count unchanged.
                                      if (!n.ok()) return n.error();
                                      set(t->GetSpan(), *n);
                                      return {};
                                    });
}

// Builds the accessor for one identifier, either as the identifier value or, with as_text, as
// hexadecimal text. Both forms work on the same field of the span, so a write through
// span_id.string is seen by span_id. Each setter converts its input in full before storing it, and
// a refused value leaves the old identifier in place.
template <class K>
GetSetterPtr<K> IDPath(IDField which, bool as_text) {
  auto read = [which](ttrace::Span s) -> Val {
    if (which == IDField::kTrace) return Val::OfTraceID(s.TraceID());
    return Val::OfSpanID(which == IDField::kSpan ? s.SpanID() : s.ParentSpanID());
  };
  // Must not be called for kTrace, which would fall into the parent branch. Both setters below
  // handle kTrace and return before they reach it.
  auto store_span = [which](ttrace::Span s, const tcommon::SpanID& id) {
    if (which == IDField::kSpan) {
      s.SetSpanID(id);
    } else {
      s.SetParentSpanID(id);
    }
  };
  if (as_text) {
    return ctxcommon::MakeAccessor<K>(
        [which](K* t) -> Result<Val> {
          ttrace::Span s = t->GetSpan();
          if (which == IDField::kTrace) return Val::Str(ctxcommon::HexOf(s.TraceID()));
          return Val::Str(ctxcommon::HexOf(which == IDField::kSpan ? s.SpanID() : s.ParentSpanID()));
        },
        [which, store_span](K* t, const Val& v) -> Error {
          Result<std::string_view> text = ctxutil::ExpectString(v);
          if (!text.ok()) return text.error();
          if (which == IDField::kTrace) {
            Result<tcommon::TraceID> id = ctxcommon::ParseTraceID(*text);
            if (!id.ok()) return id.error();
            t->GetSpan().SetTraceID(*id);
            return {};
          }
          Result<tcommon::SpanID> id = ctxcommon::ParseSpanID(*text);
          if (!id.ok()) return id.error();
          store_span(t->GetSpan(), *id);
          return {};
        });
  }
  return ctxcommon::MakeAccessor<K>([read](K* t) -> Result<Val> { return read(t->GetSpan()); },
                                    [which, store_span](K* t, const Val& v) -> Error {
                                      if (which == IDField::kTrace) {
                                        Result<tcommon::TraceID> id = ctxutil::ExpectTraceID(v);
                                        if (!id.ok()) return id.error();
                                        t->GetSpan().SetTraceID(*id);
                                        return {};
                                      }
                                      Result<tcommon::SpanID> id = ctxutil::ExpectSpanID(v);
                                      if (!id.ok()) return id.error();
                                      store_span(t->GetSpan(), *id);
                                      return {};
                                    });
}

// Builds the accessor for a start or end time. as_time chooses between a time value and integer
// nanoseconds, but both forms use the same Timestamp field: after a write to start_time,
// start_time_unix_nano reads the new moment too.
template <class K, class Get, class Set>
GetSetterPtr<K> TimePath(Get get, Set set, bool as_time) {
  if (as_time) {
    return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return ctxcommon::TimeVal(get(t->GetSpan())); },
                                      [set](K* t, const Val& v) -> Error {
                                        Result<tcommon::Timestamp> ts = ctxcommon::TimeOf(v);
                                        if (!ts.ok()) return ts.error();
                                        set(t->GetSpan(), *ts);
                                        return {};
                                      });
  }
  return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return ctxcommon::NanosVal(get(t->GetSpan())); },
                                    [set](K* t, const Val& v) -> Error {
                                      Result<tcommon::Timestamp> ts = ctxcommon::NanosOf(v);
                                      if (!ts.ok()) return ts.error();
                                      set(t->GetSpan(), *ts);
                                      return {};
                                    });
}

// Builds the accessor for name, status.message and trace_state without a key. The text is passed
// on as given, with no check of its content: a whole trace_state that breaks the list rules is not
// refused here, and later reads of its members give no value.
template <class K, class Get, class Set>
GetSetterPtr<K> TextPath(Get get, Set set) {
  return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return Val::View(get(t->GetSpan())); },
                                    [set](K* t, const Val& v) -> Error {
                                      Result<std::string_view> s = ctxutil::ExpectString(v);
                                      if (!s.ok()) return s.error();
                                      std::string copy(*s);  // the text may lie in the span
                                      set(t->GetSpan(), copy);
                                      return {};
                                    });
}

}  // namespace internal

// Resolves a path once into an accessor that can then be used on many records. The lambdas call
// GetSpan on the record they are handed, and they capture flags and functions by value, never the
// path, so nothing here ties an accessor to one span. The names are compared in turn, and each
// branch returns or fails itself. A new path needs a branch here and an entry in kPaths.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  using ctxcommon::MakeAccessor;
  using internal::IDField;
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  // Captures path by reference, so it is for use within this call only. The error gets both the
  // segment that was not understood and the whole path.
  auto fail = [&](const std::string& segment) { return ctxerror::New(segment, path->String(), kName, kDocs); };

  if (name == "trace_id" || name == "span_id" || name == "parent_span_id") {
    // A name that is neither trace_id nor span_id can only be parent_span_id here, because of the
    // enclosing test.
    IDField which = name == "trace_id" ? IDField::kTrace : name == "span_id" ? IDField::kSpan : IDField::kParent;
    Path<K>* next = path->Next();
    // No further segment means the identifier value, and "string" means the hexadecimal form.
    // Another segment, as in trace_id.foo, fails with foo as the segment at fault.
    if (next != nullptr && next->Name() != "string") return fail(next->Name());
    return internal::IDPath<K>(which, next != nullptr);
  }
  if (name == "trace_state") {
    const std::vector<KeyPtr<K>>& keys = path->Keys();
    // Without a key the path stands for the raw text, which is read and written without parsing.
    if (keys.empty()) {
      return internal::TextPath<K>([](ttrace::Span s) { return s.TraceState().AsRaw(); },
                                   [](ttrace::Span s, std::string_view v) { s.TraceState().FromRaw(v); });
    }
    // Two or more keys, as in trace_state["a"]["b"], are refused while the path is resolved,
    // before any record is seen.
    if (keys.size() != 1) return Error::New("must provide exactly 1 key when accessing trace_state");
    return GetSetterPtr<K>(std::make_shared<const internal::TraceStateKey<K>>(keys[0]));
  }
  if (name == "name") {
    return internal::TextPath<K>([](ttrace::Span s) { return s.Name(); },
                                 [](ttrace::Span s, std::string_view v) { s.SetName(v); });
  }
  if (name == "kind") {
    Path<K>* next = path->Next();
    if (next == nullptr) {
      // The number is not held to the 0 to 5 that have names. A kind beyond them still reads as
      // its number here, while kind.string and kind.deprecated_string read as empty text.
      return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::Int(static_cast<int32_t>(t->GetSpan().Kind())); },
                             [](K* t, const Val& v) -> Error {
                               Result<int32_t> n = ctxcommon::LowI32(v);
                               if (!n.ok()) return n.error();
                               t->GetSpan().SetKind(static_cast<ttrace::SpanKind>(*n));
                               return {};
                             });
    }
    if (next->Name() != "string" && next->Name() != "deprecated_string") return fail(next->Name());
    // Chooses the spelling for both directions: a setter for kind.string takes "Client" but
    // refuses "SPAN_KIND_CLIENT", and kind.deprecated_string does the reverse.
    bool deprecated = next->Name() == "deprecated_string";
    return MakeAccessor<K>(
        [deprecated](K* t) -> Result<Val> {
          return Val::View(internal::KindString(static_cast<int32_t>(t->GetSpan().Kind()), deprecated));
        },
        [deprecated](K* t, const Val& v) -> Error {
          Result<std::string_view> s = ctxutil::ExpectString(v);
          if (!s.ok()) return s.error();
          int32_t kind = 0;
          // An unknown name returns here, before SetKind, so the span keeps its kind.
          if (Error e = internal::KindFromString(*s, deprecated, &kind)) return e;
          t->GetSpan().SetKind(static_cast<ttrace::SpanKind>(kind));
          return {};
        });
  }
  if (name == "start_time_unix_nano" || name == "start_time" || name == "end_time_unix_nano" || name == "end_time") {
    // The four names split into two independent choices: end_time_unix_nano gives start false and
    // as_time false, while start_time gives both true.
    bool start = name.starts_with("start");
    bool as_time = !name.ends_with("unix_nano");
    if (start) {
      return internal::TimePath<K>([](ttrace::Span s) { return s.StartTimestamp(); },
                                   [](ttrace::Span s, tcommon::Timestamp ts) { s.SetStartTimestamp(ts); }, as_time);
    }
    return internal::TimePath<K>([](ttrace::Span s) { return s.EndTimestamp(); },
                                 [](ttrace::Span s, tcommon::Timestamp ts) { s.SetEndTimestamp(ts); }, as_time);
  }
  if (name == "attributes") {
    // The keys go along to MapPath; without any, the path stands for the whole map.
    return ctxcommon::MapPath<K>([](K* t) { return t->GetSpan().Attributes(); }, path->Keys());
  }
  if (name == "dropped_attributes_count") {
    return internal::U32Field<K>([](ttrace::Span s) { return s.DroppedAttributesCount(); },
                                 [](ttrace::Span s, uint32_t n) { s.SetDroppedAttributesCount(n); });
  }
  if (name == "dropped_events_count") {
    return internal::U32Field<K>([](ttrace::Span s) { return s.DroppedEventsCount(); },
                                 [](ttrace::Span s, uint32_t n) { s.SetDroppedEventsCount(n); });
  }
  if (name == "dropped_links_count") {
    return internal::U32Field<K>([](ttrace::Span s) { return s.DroppedLinksCount(); },
                                 [](ttrace::Span s, uint32_t n) { s.SetDroppedLinksCount(n); });
  }
  if (name == "events") {
    return MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxutil::RecordValue(t->GetSpan().Events(), kSpanEventSliceType); },
        [](K* t, const Val& v) -> Error {
          return ctxutil::SetPSliceValue(t->GetSpan().Events(), v, kSpanEventSliceType, ttrace::NewSpanEventSlice);
        });
  }
  if (name == "links") {
    return MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxutil::RecordValue(t->GetSpan().Links(), kSpanLinkSliceType); },
        [](K* t, const Val& v) -> Error {
          return ctxutil::SetPSliceValue(t->GetSpan().Links(), v, kSpanLinkSliceType, ttrace::NewSpanLinkSlice);
        });
  }
  if (name == "status") {
    Path<K>* next = path->Next();
    if (next == nullptr) {
      // The whole status is read as a record and written through CopyStatus, which sets code and
      // message together.
      return MakeAccessor<K>(
          [](K* t) -> Result<Val> { return ctxutil::RecordValue(t->GetSpan().Status(), kStatusType); },
          [](K* t, const Val& v) -> Error { return internal::CopyStatus(t->GetSpan().Status(), v); });
    }
    if (next->Name() == "code") {
      return MakeAccessor<K>(
          [](K* t) -> Result<Val> { return Val::Int(static_cast<int32_t>(t->GetSpan().Status().Code())); },
          [](K* t, const Val& v) -> Error {
            // As with kind, the number is cast to the enum without a check against the STATUS_CODE
            // symbols.
            Result<int32_t> n = ctxcommon::LowI32(v);
            if (!n.ok()) return n.error();
            t->GetSpan().Status().SetCode(static_cast<ttrace::StatusCode>(*n));
            return {};
          });
    }
    if (next->Name() == "message") {
      return internal::TextPath<K>([](ttrace::Span s) { return s.Status().Message(); },
                                   [](ttrace::Span s, std::string_view v) { s.Status().SetMessage(v); });
    }
    return fail(next->Name());
  }
  if (name == "flags") {
    return MakeAccessor<K>([](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetSpan().Flags()); },
                           [](K* t, const Val& v) -> Error {
                             Result<int64_t> n = ctxutil::ExpectInt(v);
                             if (!n.ok()) return n.error();
                             // Tested on the 64-bit value before the cast, which would otherwise
                             // wrap: 4294967295 is stored, while 4294967296 would become 0 and -1
                             // would become 4294967295, so both are refused.
                             if (*n < 0 || *n > 0xFFFFFFFFLL) return Errorf("value {} is out of range for uint32", *n);
                             t->GetSpan().SetFlags(static_cast<uint32_t>(*n));
                             return {};
                           });
  }
  // No branch knew the first segment, so it is reported as the one at fault.
  return fail(name);
}

}  // namespace quarnel::tsl::ctxspan
