/*
 * Turns exemplar path names into Field values and reads or writes the chosen field. FieldByName,
 * and SubField for the identifiers, pick the Field; GetField and SetField then switch on it. Each
 * setter branch finishes its checks before it touches the exemplar, so a failed write leaves the
 * old value in place.
 */
#include "tsl/contexts/internal/ctxexemplar/fields.h"

#include <string>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::tsl::ctxexemplar {

using ctxutil::ExpectKind;

// Matches are exact and case-sensitive.
std::optional<Field> FieldByName(std::string_view name) {
  if (name == "time") return Field::Time;
  if (name == "time_unix_nano") return Field::TimeUnixNano;
  if (name == "int_value") return Field::IntValue;
  if (name == "double_value") return Field::DoubleValue;
  if (name == "trace_id") return Field::TraceID;
  if (name == "span_id") return Field::SpanID;
  return std::nullopt;
}

// Yields nullopt both for a further name other than `string` and for a field without a text form,
// such as Time.
std::optional<Field> SubField(Field f, std::string_view name) {
  if (name != "string") return std::nullopt;
  if (f == Field::TraceID) return Field::TraceIDString;
  if (f == Field::SpanID) return Field::SpanIDString;
  return std::nullopt;
}

Val GetField(Field f, const tmetric::Exemplar& e) {
  switch (f) {
    // The stored timestamp is unsigned and Time takes signed nanoseconds, so stored values from
    // 2^63 up come out negative.
    case Field::Time: return Val::OfTime(Time::FromUnixNano(static_cast<int64_t>(uint64_t(e.Timestamp()))));
    case Field::TimeUnixNano: return Val::Int(static_cast<int64_t>(uint64_t(e.Timestamp())));
    case Field::IntValue: return Val::Int(e.IntValue());
    case Field::DoubleValue: return Val::Float(e.DoubleValue());
    case Field::TraceID: return Val::OfTraceID(e.TraceID());
    case Field::TraceIDString: return Val::Str(ctxcommon::HexOf(e.TraceID()));
    case Field::SpanID: return Val::OfSpanID(e.SpanID());
    case Field::SpanIDString: return Val::Str(ctxcommon::HexOf(e.SpanID()));
  }
  // Reached only for a value outside the enum; the result is then a nil Val.
  return {};
}

// The exemplar is a view: const covers the handle, and the setters still change the record behind
// it.
Error SetField(Field f, const tmetric::Exemplar& e, const Val& v) {
  switch (f) {
    case Field::Time:
      if (Error err = ExpectKind(v, ValKind::Time, "time")) return err;
      e.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(v.AsTime().UnixNano())));
      return {};
    case Field::TimeUnixNano:
      if (Error err = ExpectKind(v, ValKind::Int, "int64")) return err;
      // The cast keeps the bits: -1 is stored as 2^64 - 1, and the cast in GetField turns it back
      // into -1.
      e.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(v.AsInt())));
      return {};
    case Field::IntValue:
      if (Error err = ExpectKind(v, ValKind::Int, "int64")) return err;
      e.SetIntValue(v.AsInt());
      return {};
    case Field::DoubleValue:
      if (Error err = ExpectKind(v, ValKind::Float, "float64")) return err;
      e.SetDoubleValue(v.AsFloat());
      return {};
    case Field::TraceID:
      if (Error err = ExpectKind(v, ValKind::TraceID, "tcommon.TraceID")) return err;
      e.SetTraceID(v.AsTraceID());
      return {};
    case Field::SpanID:
      if (Error err = ExpectKind(v, ValKind::SpanID, "tcommon.SpanID")) return err;
      e.SetSpanID(v.AsSpanID());
      return {};
    case Field::TraceIDString: {
      Result<std::string_view> text = ctxutil::ExpectString(v);
      if (!text.ok()) return text.error();
      // The text is parsed in full before the identifier is set, so a short one like "0102"
      // returns the parser's error and the old identifier stays.
      Result<tcommon::TraceID> id = ctxcommon::ParseTraceID(*text);
      if (!id.ok()) return id.error();
      e.SetTraceID(*id);
      return {};
    }
    case Field::SpanIDString: {
      Result<std::string_view> text = ctxutil::ExpectString(v);
      if (!text.ok()) return text.error();
      // Same order as for the trace identifier, with the parser for span identifiers.
      Result<tcommon::SpanID> id = ctxcommon::ParseSpanID(*text);
      if (!id.ok()) return id.error();
      e.SetSpanID(*id);
      return {};
    }
  }
  return {};
}

}  // namespace quarnel::tsl::ctxexemplar
