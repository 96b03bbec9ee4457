#include "tsl/contexts/internal/logging/traces.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::logging {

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

Error SpanEventSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendObjects<SpanEvent>(enc, s_); }

Error SpanLink::MarshalLogObject(ObjectEncoder& enc) const {
  Error e = enc.AddObject("attributes", Map(l_.Attributes()));
  enc.AddUint32("dropped_attribute_count", l_.DroppedAttributesCount());
  enc.AddUint32("flags", l_.Flags());
  enc.AddString("span_id", ctxcommon::HexOf(l_.SpanID()));
  enc.AddString("trace_id", ctxcommon::HexOf(l_.TraceID()));
  enc.AddString("trace_state", l_.TraceState().AsRaw());
  return e;
}

Error SpanLinkSlice::MarshalLogArray(ArrayEncoder& enc) const { return AppendObjects<SpanLink>(enc, s_); }

}  // namespace quarnel::tsl::logging
