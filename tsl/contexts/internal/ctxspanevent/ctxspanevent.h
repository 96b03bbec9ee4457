// The paths of a span event, for any record type offering GetSpanEvent:
//
//   name, time_unix_nano, time, attributes[...], dropped_attributes_count
#pragma once

#include <string_view>

#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxspanevent {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"name", "string", "the event's name"},
    {"time_unix_nano", "int", "the event's time, Unix nanoseconds"},
    {"time", "time", "the event's time"},
    {"attributes[\"key\"]", "map value", "an attribute of the event (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"event_index", "int", "the event's position among its span's events (read only)"},
};

inline constexpr std::string_view kName = "spanevent";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-spanevent";

// Resolves a span event path once into an accessor. The lambdas fetch the event from the record
// they are handed, so one accessor serves many records. Each setter converts its value before it
// touches the event, so a failed conversion returns the error and leaves the field as it was.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  using ctxcommon::MakeAccessor;
  // A null path is reported as an error before anything is read from it.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  if (name == "name") {
    return MakeAccessor<K>([](K* t) -> Result<Val> { return Val::View(t->GetSpanEvent().Name()); },
                           [](K* t, const Val& v) -> Error {
                             Result<std::string_view> s = ctxutil::ExpectString(v);
                             if (!s.ok()) return s.error();
                             std::string copy(*s);  // the text may lie in the event
                             t->GetSpanEvent().SetName(copy);
                             return {};
                           });
  }
  if (name == "time_unix_nano") {
    // Works on the same Timestamp as the time path below, in integer nanoseconds: a write through
    // one path is seen by the other.
    return MakeAccessor<K>([](K* t) -> Result<Val> { return ctxcommon::NanosVal(t->GetSpanEvent().Timestamp()); },
                           [](K* t, const Val& v) -> Error {
                             Result<tcommon::Timestamp> ts = ctxcommon::NanosOf(v);
                             if (!ts.ok()) return ts.error();
                             t->GetSpanEvent().SetTimestamp(*ts);
                             return {};
                           });
  }
  if (name == "time") {
    return MakeAccessor<K>([](K* t) -> Result<Val> { return ctxcommon::TimeVal(t->GetSpanEvent().Timestamp()); },
                           [](K* t, const Val& v) -> Error {
                             // Differs from the time_unix_nano setter only in the conversion:
                             // TimeOf here, NanosOf there. Both yield the Timestamp that is
                             // stored.
                             Result<tcommon::Timestamp> ts = ctxcommon::TimeOf(v);
                             if (!ts.ok()) return ts.error();
                             t->GetSpanEvent().SetTimestamp(*ts);
                             return {};
                           });
  }
  if (name == "attributes") {
    // The function returns the current event's attributes on each access; the keys choose between
    // the whole map and a value in it.
    return ctxcommon::MapPath<K>([](K* t) { return t->GetSpanEvent().Attributes(); }, path->Keys());
  }
  if (name == "dropped_attributes_count") {
    return MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetSpanEvent().DroppedAttributesCount()); },
        [](K* t, const Val& v) -> Error {
          // Uses the same conversion as the span's dropped counts, so both contexts treat a given
          // value alike.
          Result<uint32_t> n = ctxcommon::LowU32(v);
          if (!n.ok()) return n.error();
          t->GetSpanEvent().SetDroppedAttributesCount(*n);
          return {};
        });
  }
  // Reached when no branch above matched the first segment. The error carries that segment, the
  // whole path and this context's own name and page, not those of the span.
  return ctxerror::New(name, path->String(), kName, kDocs);
}

}  // namespace quarnel::tsl::ctxspanevent
