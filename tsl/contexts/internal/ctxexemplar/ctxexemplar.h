// The exemplar paths, for every context whose record offers GetExemplar():
// time, time_unix_nano, int_value, double_value, trace_id[.string],
// span_id[.string], filtered_attributes[...] (fields.h).
#pragma once

#include <memory>
#include <string_view>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/contexts/internal/ctxexemplar/fields.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxexemplar {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"time", "time", "the exemplar's time"},
    {"time_unix_nano", "int", "the exemplar's time, Unix nanoseconds"},
    {"int_value", "int", "the value of an integer exemplar"},
    {"double_value", "double", "the value of a floating-point exemplar"},
    {"trace_id", "bytes", "the trace the exemplar belongs to"},
    {"trace_id.string", "string", "the trace identifier in hexadecimal"},
    {"span_id", "bytes", "the span the exemplar belongs to"},
    {"span_id.string", "string", "the span identifier in hexadecimal"},
    {"filtered_attributes[\"key\"]", "map value",
     "an attribute filtered out of the point (`filtered_attributes` alone: the whole map)"},
};

inline constexpr std::string_view kName = "exemplar";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-exemplar";

// Resolves the path's names once, so the returned accessor carries a fixed Field and only has to
// fetch the exemplar from K on each call.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  // With no path there is no name to report, so "nil" stands in for both segment and path.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  if (name == "filtered_attributes") {
    // Handled before the field lookup because FieldByName has no row for the map, and because this
    // path also takes keys.
    return ctxcommon::MapPath<K>([](K* t) { return t->GetExemplar().FilteredAttributes(); }, path->Keys());
  }
  std::optional<Field> f = FieldByName(name);
  if (!f) return ctxerror::New(name, path->String(), kName, kDocs);
  // Only the identifiers have a text form. `trace_id.string` turns TraceID into TraceIDString,
  // while `trace_id.hex` fails with `hex` as the reported segment.
  if (*f == Field::TraceID || *f == Field::SpanID) {
    if (Path<K>* next = path->Next()) {
      std::optional<Field> sub = SubField(*f, next->Name());
      if (!sub) return ctxerror::New(next->Name(), path->String(), kName, kDocs);
      f = sub;
    }
  }
  // decltype(auto) passes on exactly what GetExemplar() returns; plain auto would turn a returned
  // reference into a copy.
  return ctxmetric::MakeFieldPath<K>(*f, [](K* t) -> decltype(auto) { return t->GetExemplar(); });
}

}  // namespace quarnel::tsl::ctxexemplar
