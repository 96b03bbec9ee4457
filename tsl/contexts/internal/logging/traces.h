// Renderers of spans, span events and span links for debug log entries
// (see logging.h for the value forms).
#pragma once

#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::logging {

class Span final : public ObjectMarshaler {
 public:
  explicit Span(ttrace::Span s) : s_(s) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  ttrace::Span s_;
};

class SpanEvent final : public ObjectMarshaler {
 public:
  explicit SpanEvent(ttrace::SpanEvent e) : e_(e) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  ttrace::SpanEvent e_;
};

class SpanEventSlice final : public ArrayMarshaler {
 public:
  explicit SpanEventSlice(ttrace::SpanEventSlice s) : s_(s) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  ttrace::SpanEventSlice s_;
};

class SpanLink final : public ObjectMarshaler {
 public:
  explicit SpanLink(ttrace::SpanLink l) : l_(l) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override;

 private:
  ttrace::SpanLink l_;
};

class SpanLinkSlice final : public ArrayMarshaler {
 public:
  explicit SpanLinkSlice(ttrace::SpanLinkSlice s) : s_(s) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  ttrace::SpanLinkSlice s_;
};

// Span kind and status code names: "Unspecified" .. "Consumer", "Unset",
// "Ok", "Error"; "" for other values.
std::string_view SpanKindName(int32_t kind);
std::string_view StatusCodeName(int32_t code);

}  // namespace quarnel::tsl::logging
