// Encoders and decoders of whole traces batches (OTLP protobuf and JSON);
// the code is shared with the other signals (tdata/otlp/batch_marshal.h).
//
//   ttrace::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalTraces(batch);   // never fails
//   Result<ttrace::Traces> back = ttrace::ProtoUnmarshaler().UnmarshalTraces(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "tdata/otlp/batch_marshal.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::ttrace {

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t TracesSize(const Traces& td) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Traces> UnmarshalTraces(std::span<const uint8_t> buf) const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::vector<uint8_t>> MarshalTraces(const Traces& td) const = 0;
};

// The shared implementation of the classes below.
using Codec = tdata::otlp::BatchCodec<Traces>;

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP traces export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalTraces(const Traces& td) const override { return Codec::MarshalProto(td); }
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t TracesSize(const Traces& td) const override { return tdata::otlp::ProtoSize(*td.GetOrig()); }
  int64_t ResourceSpansSize(const ResourceSpans& rs) const { return tdata::otlp::ProtoSize(*rs.GetOrig()); }
  int64_t ScopeSpansSize(const ScopeSpans& ss) const { return tdata::otlp::ProtoSize(*ss.GetOrig()); }
  int64_t SpanSize(const Span& span) const { return tdata::otlp::ProtoSize(*span.GetOrig()); }
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Traces> UnmarshalTraces(std::span<const uint8_t> buf) const override { return Codec::UnmarshalProto(buf); }
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalTraces(const Traces& td) const override { return Codec::MarshalJSON(td); }
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Traces> UnmarshalTraces(std::span<const uint8_t> buf) const override { return Codec::UnmarshalJSON(buf); }
};

}  // namespace quarnel::ttrace
