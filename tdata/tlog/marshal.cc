/*
 * Encodes logs batches to OTLP protobuf or JSON, measures protobuf sizes, and decodes bytes into a
 * new batch, leaving the wire format itself to the otlp codec functions.
 */
#include "tdata/tlog/marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"

namespace quarnel::tlog {

namespace otlp = tdata::otlp;

Result<std::vector<uint8_t>> ProtoMarshaler::MarshalLogs(const Logs& ld) const {
  return otlp::MarshalProto(*ld.GetOrig());
}

int64_t ProtoMarshaler::LogsSize(const Logs& ld) const { return static_cast<int64_t>(otlp::SizeProto(*ld.GetOrig())); }
int64_t ProtoMarshaler::ResourceLogsSize(const ResourceLogs& rl) const {
  return static_cast<int64_t>(otlp::SizeProto(*rl.GetOrig()));
}
int64_t ProtoMarshaler::ScopeLogsSize(const ScopeLogs& sl) const {
  return static_cast<int64_t>(otlp::SizeProto(*sl.GetOrig()));
}
int64_t ProtoMarshaler::LogRecordSize(const LogRecord& lr) const {
  return static_cast<int64_t>(otlp::SizeProto(*lr.GetOrig()));
}

Result<Logs> ProtoUnmarshaler::UnmarshalLogs(std::span<const uint8_t> buf) const {
  Logs ld = NewLogs();
  // Decoded content goes into the arena of the new batch's own tree. On an error only the error is
  // returned, and the partly filled batch goes away with ld.
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *ld.GetOrig(), ld.GetState()->GetArena())) return err;
  return ld;
}

Result<std::vector<uint8_t>> JSONMarshaler::MarshalLogs(const Logs& ld) const {
  std::string out;
  otlp::MarshalJSON(*ld.GetOrig(), out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Logs> JSONUnmarshaler::UnmarshalLogs(std::span<const uint8_t> buf) const {
  Logs ld = NewLogs();
  // The view borrows the bytes of buf with an explicit length, so the input needs no terminating
  // zero.
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (Error err = otlp::UnmarshalJSON(json, *ld.GetOrig())) return err;
  return ld;
}

}  // namespace quarnel::tlog
