/*
 * Turns whole batches into OTLP protobuf or JSON bytes and back by handing the request record
 * under a batch to the generated codec. Encoding reads that record; decoding makes an empty batch
 * first and lets the codec fill its record and arena. The template bodies live here, so the
 * explicit instantiations at the end decide which batch and record types link.
 */
#include "tdata/otlp/batch_marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::tdata::otlp {

namespace {

// Has no general body: a batch type needs its own specialization. Batch appears only in the return
// type, so callers must name it.
template <class Batch>
Batch NewBatch();
template <>
tlog::Logs NewBatch() {
  return tlog::NewLogs();
}
template <>
ttrace::Traces NewBatch() {
  return ttrace::NewTraces();
}
template <>
tmetric::Metrics NewBatch() {
  return tmetric::NewMetrics();
}

}  // namespace

template <class Record>
int64_t ProtoSize(const Record& rec) {
  return static_cast<int64_t>(SizeProto(rec));
}

template <class Batch>
Result<std::vector<uint8_t>> BatchCodec<Batch>::MarshalProto(const Batch& batch) {
  // The otlp:: prefix is needed: unqualified, the name would find this member and not the codec's
  // free function.
  return otlp::MarshalProto(*batch.GetOrig());
}

template <class Batch>
Result<Batch> BatchCodec<Batch>::UnmarshalProto(std::span<const uint8_t> buf) {
  Batch batch = NewBatch<Batch>();
  // Record and arena come from the same batch, so what the codec allocates lives with the tree
  // that uses it. On an error the batch is dropped, however far it was filled.
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *batch.GetOrig(), batch.GetState()->GetArena())) {
    return err;
  }
  return batch;
}

template <class Batch>
Result<std::vector<uint8_t>> BatchCodec<Batch>::MarshalJSON(const Batch& batch) {
  // The text is built as a string and then copied, so both exist at once for a moment.
  std::string out;
  otlp::MarshalJSON(*batch.GetOrig(), out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

template <class Batch>
Result<Batch> BatchCodec<Batch>::UnmarshalJSON(std::span<const uint8_t> buf) {
  Batch batch = NewBatch<Batch>();
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (Error err = otlp::UnmarshalJSON(json, *batch.GetOrig(), batch.GetState()->GetArena())) return err;
  return batch;
}

template struct BatchCodec<tlog::Logs>;
template struct BatchCodec<ttrace::Traces>;
template struct BatchCodec<tmetric::Metrics>;

// The records whose sizes the signals' ProtoMarshalers report.
template int64_t ProtoSize(const ExportLogsServiceRequest&);
template int64_t ProtoSize(const ResourceLogs&);
template int64_t ProtoSize(const ScopeLogs&);
template int64_t ProtoSize(const LogRecord&);
template int64_t ProtoSize(const ExportTraceServiceRequest&);
template int64_t ProtoSize(const ResourceSpans&);
template int64_t ProtoSize(const ScopeSpans&);
template int64_t ProtoSize(const Span&);
template int64_t ProtoSize(const ExportMetricsServiceRequest&);
template int64_t ProtoSize(const ResourceMetrics&);
template int64_t ProtoSize(const ScopeMetrics&);
template int64_t ProtoSize(const Metric&);
template int64_t ProtoSize(const NumberDataPoint&);
template int64_t ProtoSize(const HistogramDataPoint&);
template int64_t ProtoSize(const ExponentialHistogramDataPoint&);
template int64_t ProtoSize(const SummaryDataPoint&);

}  // namespace quarnel::tdata::otlp
