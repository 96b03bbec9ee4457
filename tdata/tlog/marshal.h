// Encoders and decoders of whole logs batches (OTLP protobuf and JSON).
//
//   tlog::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalLogs(batch);   // never fails
//   Result<tlog::Logs> back = tlog::ProtoUnmarshaler().UnmarshalLogs(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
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

class ProtoMarshaler : public Marshaler, public Sizer {
 public:
  // The batch as an OTLP logs export request; an empty batch gives no bytes.
  Result<std::vector<uint8_t>> MarshalLogs(const Logs& ld) const override;
  // Encoded message lengths, without the tag and length prefix of a nested
  // message.
  int64_t LogsSize(const Logs& ld) const override;
  int64_t ResourceLogsSize(const ResourceLogs& rl) const;
  int64_t ScopeLogsSize(const ScopeLogs& sl) const;
  int64_t LogRecordSize(const LogRecord& lr) const;
};

class ProtoUnmarshaler : public Unmarshaler {
 public:
  // A new batch; deprecated scope lists stay where they were decoded.
  Result<Logs> UnmarshalLogs(std::span<const uint8_t> buf) const override;
};

class JSONMarshaler : public Marshaler {
 public:
  // The batch in the OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalLogs(const Logs& ld) const override;
};

class JSONUnmarshaler : public Unmarshaler {
 public:
  // A new batch from the OTLP JSON mapping; unknown keys are skipped.
  Result<Logs> UnmarshalLogs(std::span<const uint8_t> buf) const override;
};

}  // namespace quarnel::tlog
