// Encoders and decoders of whole logs batches (OTLP protobuf and JSON);
// the code is shared with the other signals (tdata/otlp/batch_marshal.h).
//
//   tlog::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalLogs(batch);   // never fails
//   Result<tlog::Logs> back = tlog::ProtoUnmarshaler().UnmarshalLogs(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "tdata/otlp/batch_marshal.h"
#include "tdata/tlog/logs.h"

namespace quarnel::tlog {

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t LogsSize(const Logs& ld) const = 0;
};

class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Result<Logs> UnmarshalLogs(std::span<const uint8_t> buf) const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::vector<uint8_t>> MarshalLogs(const Logs& ld) const = 0;
};

// The shared implementation of the classes below.
using Codec = tdata::otlp::BatchCodec<Logs>;

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP logs export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalLogs(const Logs& ld) const override { return Codec::MarshalProto(ld); }
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t LogsSize(const Logs& ld) const override { return tdata::otlp::ProtoSize(*ld.GetOrig()); }
  int64_t ResourceLogsSize(const ResourceLogs& rl) const { return tdata::otlp::ProtoSize(*rl.GetOrig()); }
  int64_t ScopeLogsSize(const ScopeLogs& sl) const { return tdata::otlp::ProtoSize(*sl.GetOrig()); }
  int64_t LogRecordSize(const LogRecord& lr) const { return tdata::otlp::ProtoSize(*lr.GetOrig()); }
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Logs> UnmarshalLogs(std::span<const uint8_t> buf) const override { return Codec::UnmarshalProto(buf); }
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalLogs(const Logs& ld) const override { return Codec::MarshalJSON(ld); }
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Logs> UnmarshalLogs(std::span<const uint8_t> buf) const override { return Codec::UnmarshalJSON(buf); }
};

}  // namespace quarnel::tlog
