#include "tsl/contexts/internal/logging/logging.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"

namespace quarnel::tsl::logging {

namespace {

// One map value as a field of its kind; empty values write nothing.
Error AddValue(ObjectEncoder& enc, std::string_view key, tcommon::Value v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: enc.AddString(key, v.Str()); return {};
    case tcommon::ValueType::Int: enc.AddInt64(key, v.Int()); return {};
    case tcommon::ValueType::Double: enc.AddFloat64(key, v.Double()); return {};
    case tcommon::ValueType::Bool: enc.AddBool(key, v.Bool()); return {};
    case tcommon::ValueType::Map: return enc.AddObject(key, Map(v.Map()));
    case tcommon::ValueType::Slice: return enc.AddArray(key, Slice(v.Slice()));
    case tcommon::ValueType::Bytes: enc.AddByteString(key, v.Bytes().View()); return {};
    case tcommon::ValueType::Empty: return {};
  }
  return {};
}

Error AppendValue(ArrayEncoder& enc, tcommon::Value v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: enc.AppendString(v.Str()); return {};
    case tcommon::ValueType::Int: enc.AppendInt64(v.Int()); return {};
    case tcommon::ValueType::Double: enc.AppendFloat64(v.Double()); return {};
    case tcommon::ValueType::Bool: enc.AppendBool(v.Bool()); return {};
    case tcommon::ValueType::Map: return enc.AppendObject(Map(v.Map()));
    case tcommon::ValueType::Slice: return enc.AppendArray(Slice(v.Slice()));
    case tcommon::ValueType::Bytes: enc.AppendByteString(v.Bytes().View()); return {};
    case tcommon::ValueType::Empty: return {};
  }
  return {};
}

uint64_t Nanos(tcommon::Timestamp ts) { return static_cast<uint64_t>(ts); }

template <class Elem, class List>
Error AppendAll(ArrayEncoder& enc, List list) {
  std::vector<Error> errs;
  for (int i = 0; i < list.Len(); ++i) errs.push_back(enc.AppendObject(Elem(list.At(i))));
  return JoinErrors(errs);
}

}  // namespace

std::string_view SpanKindName(int32_t kind) {
  static constexpr std::string_view kNames[] = {"Unspecified", "Internal", "Server", "Client", "Producer", "Consumer"};
  if (kind < 0 || kind > 5) return "";
  return kNames[kind];
}

std::string_view StatusCodeName(int32_t code) {
  static constexpr std::string_view kNames[] = {"Unset", "Ok", "Error"};
  if (code < 0 || code > 2) return "";
  return kNames[code];
}

Error Map::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  for (auto [k, v] : m_.All()) errs.push_back(AddValue(enc, k, v));
  return JoinErrors(errs);
}

Error Slice::MarshalLogArray(ArrayEncoder& enc) const {
  std::vector<Error> errs;
  for (int i = 0; i < s_.Len(); ++i) errs.push_back(AppendValue(enc, s_.At(i)));
  return JoinErrors(errs);
}

Error Resource::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(r_.Attributes()));
  enc.AddUint32("dropped_attribute_count", r_.DroppedAttributesCount());
  return e;
}

Error InstrumentationScope::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(s_.Attributes()));
  enc.AddUint32("dropped_attribute_count", s_.DroppedAttributesCount());
  enc.AddString("name", s_.Name());
  enc.AddString("version", s_.Version());
  return e;
}

Error Span::MarshalLogObject(ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("attributes", Map(s_.Attributes())));
  enc.AddUint32("dropped_attribute_count", s_.DroppedAttributesCount());
  enc.AddUint32("dropped_events_count", s_.DroppedEventsCount());
  enc.AddUint32("dropped_links_count", s_.DroppedLinksCount());
  enc.AddUint64("end_time_unix_nano", Nanos(s_.EndTimestamp()));
  errs.push_back(enc.AddArray("events", SpanEventSlice(s_.Events())));
  enc.AddString("kind", SpanKindName(static_cast<int32_t>(s_.Kind())));
  errs.push_back(enc.AddArray("links", SpanLinkSlice(s_.Links())));
  enc.AddString("name", s_.Name());
  enc.AddString("parent_span_id", ctxcommon::HexOf(s_.ParentSpanID()));
  enc.AddString("span_id", ctxcommon::HexOf(s_.SpanID()));
  enc.AddUint64("start_time_unix_nano", Nanos(s_.StartTimestamp()));
  enc.AddString("status.code", StatusCodeName(static_cast<int32_t>(s_.Status().Code())));
  enc.AddString("status.message", s_.Status().Message());
  enc.AddString("trace_id", ctxcommon::HexOf(s_.TraceID()));
  enc.AddString("trace_state", s_.TraceState().AsRaw());
  return JoinErrors(errs);
}

Error SpanEvent::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(e_.Attributes()));
  enc.AddUint32("dropped_attribute_count", e_.DroppedAttributesCount());
  enc.AddString("name", e_.Name());
  enc.AddUint64("time_unix_nano", Nanos(e_.Timestamp()));
  return e;
}

Error SpanEventSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendAll<SpanEvent>(enc, s_); }

Error SpanLink::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(l_.Attributes()));
  enc.AddUint32("dropped_attribute_count", l_.DroppedAttributesCount());
  enc.AddUint32("flags", l_.Flags());
  enc.AddString("span_id", ctxcommon::HexOf(l_.SpanID()));
  enc.AddString("trace_id", ctxcommon::HexOf(l_.TraceID()));
  enc.AddString("trace_state", l_.TraceState().AsRaw());
  return e;
}

Error SpanLinkSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendAll<SpanLink>(enc, s_); }

Error UInt64Slice::MarshalLogArray(ArrayEncoder& enc) const {
  for (int i = 0; i < s_.Len(); ++i) enc.AppendUint64(s_.At(i));
  return {};
}

Error Float64Slice::MarshalLogArray(ArrayEncoder& enc) const {
  for (int i = 0; i < s_.Len(); ++i) enc.AppendFloat64(s_.At(i));
  return {};
}

}  // namespace quarnel::tsl::logging
