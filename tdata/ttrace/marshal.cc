#include "tdata/ttrace/marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"

namespace quarnel::ttrace {

namespace otlp = tdata::otlp;

Result<std::vector<uint8_t>> ProtoMarshaler::MarshalTraces(const Traces& td) const {
  return otlp::MarshalProto(*td.getOrig());
}

int64_t ProtoMarshaler::TracesSize(const Traces& td) const { return static_cast<int64_t>(otlp::SizeProto(*td.getOrig())); }
int64_t ProtoMarshaler::ResourceSpansSize(const ResourceSpans& rl) const {
  return static_cast<int64_t>(otlp::SizeProto(*rl.getOrig()));
}
int64_t ProtoMarshaler::ScopeSpansSize(const ScopeSpans& sl) const {
  return static_cast<int64_t>(otlp::SizeProto(*sl.getOrig()));
}
int64_t ProtoMarshaler::SpanSize(const Span& span) const {
  return static_cast<int64_t>(otlp::SizeProto(*span.getOrig()));
}

Result<Traces> ProtoUnmarshaler::UnmarshalTraces(std::span<const uint8_t> buf) const {
  Traces td = NewTraces();
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *td.getOrig())) return err;
  return td;
}

Result<std::vector<uint8_t>> JSONMarshaler::MarshalTraces(const Traces& td) const {
  std::string out;
  otlp::MarshalJSON(*td.getOrig(), out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Traces> JSONUnmarshaler::UnmarshalTraces(std::span<const uint8_t> buf) const {
  Traces td = NewTraces();
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (Error err = otlp::UnmarshalJSON(json, *td.getOrig())) return err;
  return td;
}

}  // namespace quarnel::ttrace
