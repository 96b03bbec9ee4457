// Encoders and decoders of whole traces batches (OTLP protobuf and JSON).
//
//   ttrace::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalTraces(batch);   // never fails
//   Result<ttrace::Traces> back = ttrace::ProtoUnmarshaler().UnmarshalTraces(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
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

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP traces export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalTraces(const Traces& td) const override;
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t TracesSize(const Traces& td) const override;
  int64_t ResourceSpansSize(const ResourceSpans& rl) const;
  int64_t ScopeSpansSize(const ScopeSpans& sl) const;
  int64_t SpanSize(const Span& span) const;
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Traces> UnmarshalTraces(std::span<const uint8_t> buf) const override;
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalTraces(const Traces& td) const override;
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Traces> UnmarshalTraces(std::span<const uint8_t> buf) const override;
};

}  // namespace quarnel::ttrace
