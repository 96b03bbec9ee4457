/*
 * Encodes, measures and decodes whole traces batches by handing the record behind a view to the
 * shared codec. Encoding and sizing reach that record through GetOrig, which makes no mutability
 * check. Decoding fills a newly made batch and returns either that batch or the error, so a caller
 * never sees a partly decoded one.
 */
#include "tdata/ttrace/marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"

namespace quarnel::ttrace {

namespace otlp = tdata::otlp;

Result<std::vector<uint8_t>> ProtoMarshaler::MarshalTraces(const Traces& td) const {
  return otlp::MarshalProto(*td.GetOrig());
}

int64_t ProtoMarshaler::TracesSize(const Traces& td) const {
  return static_cast<int64_t>(otlp::SizeProto(*td.GetOrig()));
}
int64_t ProtoMarshaler::ResourceSpansSize(const ResourceSpans& rl) const {
  return static_cast<int64_t>(otlp::SizeProto(*rl.GetOrig()));
}
int64_t ProtoMarshaler::ScopeSpansSize(const ScopeSpans& sl) const {
  return static_cast<int64_t>(otlp::SizeProto(*sl.GetOrig()));
}
int64_t ProtoMarshaler::SpanSize(const Span& span) const {
  return static_cast<int64_t>(otlp::SizeProto(*span.GetOrig()));
}

Result<Traces> ProtoUnmarshaler::UnmarshalTraces(std::span<const uint8_t> buf) const {
  Traces td = NewTraces();
  // The arena belongs to the new batch's own tree, so memory the decoder takes from it lives as
  // long as the batch.
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *td.GetOrig(), td.GetState()->GetArena())) return err;
  return td;
}

Result<std::vector<uint8_t>> JSONMarshaler::MarshalTraces(const Traces& td) const {
  std::string out;
  otlp::MarshalJSON(*td.GetOrig(), out);
  // The codec writes text but the interface returns bytes, which costs one more copy of the whole
  // output.
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Traces> JSONUnmarshaler::UnmarshalTraces(std::span<const uint8_t> buf) const {
  Traces td = NewTraces();
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (Error err = otlp::UnmarshalJSON(json, *td.GetOrig())) return err;
  return td;
}

}  // namespace quarnel::ttrace
