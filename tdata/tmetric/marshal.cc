/*
 * Turns metrics batches into OTLP protobuf or JSON bytes and back by handing the record under each
 * view to the shared codec. Encoding and sizing only read that record. Decoding fills a newly made
 * batch and returns either that batch or the codec's error.
 */
#include "tdata/tmetric/marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"

namespace quarnel::tmetric {

namespace otlp = tdata::otlp;

Result<std::vector<uint8_t>> ProtoMarshaler::MarshalMetrics(const Metrics& md) const {
  return otlp::MarshalProto(*md.GetOrig());
}

// The codec's size is cast to the signed type of the Sizer interface; the other size methods do
// the same for one nested record.
int64_t ProtoMarshaler::MetricsSize(const Metrics& md) const {
  return static_cast<int64_t>(otlp::SizeProto(*md.GetOrig()));
}
int64_t ProtoMarshaler::ResourceMetricsSize(const ResourceMetrics& rl) const {
  return static_cast<int64_t>(otlp::SizeProto(*rl.GetOrig()));
}
int64_t ProtoMarshaler::ScopeMetricsSize(const ScopeMetrics& sl) const {
  return static_cast<int64_t>(otlp::SizeProto(*sl.GetOrig()));
}
int64_t ProtoMarshaler::MetricSize(const Metric& v) const {
  return static_cast<int64_t>(otlp::SizeProto(*v.GetOrig()));
}
int64_t ProtoMarshaler::NumberDataPointSize(const NumberDataPoint& v) const {
  return static_cast<int64_t>(otlp::SizeProto(*v.GetOrig()));
}
int64_t ProtoMarshaler::HistogramDataPointSize(const HistogramDataPoint& v) const {
  return static_cast<int64_t>(otlp::SizeProto(*v.GetOrig()));
}
int64_t ProtoMarshaler::ExponentialHistogramDataPointSize(const ExponentialHistogramDataPoint& v) const {
  return static_cast<int64_t>(otlp::SizeProto(*v.GetOrig()));
}
int64_t ProtoMarshaler::SummaryDataPointSize(const SummaryDataPoint& v) const {
  return static_cast<int64_t>(otlp::SizeProto(*v.GetOrig()));
}

Result<Metrics> ProtoUnmarshaler::UnmarshalMetrics(std::span<const uint8_t> buf) const {
  Metrics md = NewMetrics();
  // Decoding writes straight into the new batch's record and uses the arena of that batch's state.
  // On an error the partly filled batch is dropped, so callers never see it.
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *md.GetOrig(), md.GetState()->GetArena())) return err;
  return md;
}

Result<std::vector<uint8_t>> JSONMarshaler::MarshalMetrics(const Metrics& md) const {
  std::string out;
  otlp::MarshalJSON(*md.GetOrig(), out);
  // Copies the text's bytes without a terminating zero.
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Metrics> JSONUnmarshaler::UnmarshalMetrics(std::span<const uint8_t> buf) const {
  Metrics md = NewMetrics();
  // Borrows the input without copying; the explicit length means `buf` need not end in a zero
  // byte.
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (Error err = otlp::UnmarshalJSON(json, *md.GetOrig())) return err;
  return md;
}

}  // namespace quarnel::tmetric
