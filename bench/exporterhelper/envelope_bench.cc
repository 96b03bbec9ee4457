// The stored form of queued requests (the envelope) against libprotobuf on
// the same data: encoding a batch into an envelope beside serializing the
// same OTLP request with libprotobuf, and decoding an envelope into a new
// batch beside parsing those bytes into a new libprotobuf message. The
// envelope adds only its version and an empty request context (a few bytes)
// to the OTLP data, so both sides handle the same payload.
//
// Batches: 200 log records (body of ~90 bytes, 4 attributes, trace ids) and
// 200 spans (6 attributes), under one resource with 3 attributes.
//
//   build/bench/exporterhelper/exporterhelper_envelope_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/envelope/envelope.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::envelope {
namespace {

// Both the log batch and the span batch have this size, and the envelope decode benchmarks compare
// their decoded counts with it.
constexpr int kRecords = 200;

// The N bytes ascend by one, modulo 256, from a start that moves 31 per seed: seed 0 gives 1, 2, 3
// and so on, seed 1 gives 32, 33, 34. As 31 is odd, the first byte repeats only after 256 seeds,
// so 200 records in a row get distinct ids. For one seed the 8-byte id equals the start of the
// 16-byte id.
template <size_t N>
tcommon::ByteID<N> Id(int seed) {
  std::array<uint8_t, N> b{};
  for (size_t i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(seed * 31 + static_cast<int>(i) + 1);
  return tcommon::ByteID<N>(b);
}

// Shared by both batches, so that logs and spans carry the same resource. The map is written
// through a const reference: the entries land in the batch that the handle points into.
void ResourceAttributes(const tcommon::Map& m) {
  m.PutStr("service.name", "checkout");
  m.PutStr("host.name", "web-17.example.internal");
  m.PutStr("k8s.pod.name", "checkout-6d9f7c9b8-x2l4q");
}

tlog::Logs MakeLogs() {
  tlog::Logs ld = tlog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  ResourceAttributes(rl.Resource().Attributes());
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("app.logger");
  auto records = sl.LogRecords();
  for (int i = 0; i < kRecords; ++i) {
    auto r = records.AppendEmpty();
    // Nanoseconds: each record is 1 µs after the one before, and its observed time is 0.5 ms after
    // its own. The index is widened before multiplying, so the sum stays in unsigned 64-bit
    // arithmetic.
    r.SetTimestamp(tcommon::Timestamp(1'700'000'000'000'000'000ULL + static_cast<uint64_t>(i) * 1000));
    r.SetObservedTimestamp(tcommon::Timestamp(1'700'000'000'000'500'000ULL + static_cast<uint64_t>(i) * 1000));
    r.SetSeverityNumber(tlog::SeverityNumberInfo);
    r.SetSeverityText("INFO");
    // Counting from 100000 keeps the number at six digits, so every body is 85 bytes long.
    r.Body().SetStr("GET /api/v1/cart/" + std::to_string(100000 + i) +
                    " completed with status 200 in 12.5 ms for user agent curl/7.88");
    r.Attributes().PutStr("http.method", "GET");
    r.Attributes().PutInt("http.status_code", 200);
    r.Attributes().PutDouble("duration_ms", 12.5 + i);
    // The multiplier spreads the values and varies their length, from "u-0" to "u-1575881" for the
    // last record.
    r.Attributes().PutStr("user.id", "u-" + std::to_string(i * 7919));
    r.SetTraceID(Id<16>(i));
    r.SetSpanID(Id<8>(i));
  }
  return ld;
}

ttrace::Traces MakeTraces() {
  ttrace::Traces td = ttrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  ResourceAttributes(rs.Resource().Attributes());
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("app.tracer");
  auto spans = ss.Spans();
  for (int i = 0; i < kRecords; ++i) {
    auto s = spans.AppendEmpty();
    // Ten spans in a row share a trace, which makes 20 traces: spans 30 to 39 all use seed 3. The
    // log records take a trace id each instead.
    s.SetTraceID(Id<16>(i / 10));
    s.SetSpanID(Id<8>(i));
    // The parent is the span made just before. Span 0 uses seed -1, whose bytes start at 226 after
    // the narrowing cast and match no span id of the batch.
    s.SetParentSpanID(Id<8>(i - 1));
    s.SetName("GET /api/v1/cart");
    s.SetKind(ttrace::SpanKindServer);
    s.SetStartTimestamp(tcommon::Timestamp(1'700'000'000'000'000'000ULL + static_cast<uint64_t>(i) * 1000));
    // Each span lasts 12 ms, as both ends move by the same 1 µs per index.
    s.SetEndTimestamp(tcommon::Timestamp(1'700'000'000'012'000'000ULL + static_cast<uint64_t>(i) * 1000));
    auto a = s.Attributes();
    a.PutStr("http.method", "GET");
    a.PutStr("http.route", "/api/v1/cart/{id}");
    a.PutInt("http.status_code", 200);
    a.PutStr("net.peer.name", "10.0.3." + std::to_string(i % 250));
    a.PutInt("net.peer.port", 40000 + i);
    a.PutStr("user.id", "u-" + std::to_string(i * 7919));
  }
  return td;
}

// Built on the first call and then shared, so all the log benchmarks read one unchanged batch.
const tlog::Logs& Logs() {
  static const tlog::Logs ld = MakeLogs();
  return ld;
}
const ttrace::Traces& Traces() {
  static const ttrace::Traces td = MakeTraces();
  return td;
}

// The same batch as OTLP bytes, for libprotobuf.
std::string LogsOtlp() {
  // Copied from the marshaler's bytes into a string, the form that ParseFromString reads.
  auto b = tlog::ProtoMarshaler().MarshalLogs(Logs());
  return std::string(b->begin(), b->end());
}
std::string TracesOtlp() {
  auto b = ttrace::ProtoMarshaler().MarshalTraces(Traces());
  return std::string(b->begin(), b->end());
}

void BM_Logs_Encode_Envelope(benchmark::State& state) {
  const Context ctx = Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new vector each round, so its allocation is timed, as is that of the string
    // SerializeAsString returns on the other side.
    std::vector<uint8_t> out = MarshalLogs(ctx, Logs());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The batch doesn't change, so the last round's size holds for every round.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Logs_Encode_Envelope);

void BM_Logs_Encode_Protobuf(benchmark::State& state) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest m;
  // Parsed once ahead of the loop, so only serializing is timed. An error reported here, before
  // the loop starts, leaves it with no rounds to run.
  if (!m.ParseFromString(LogsOtlp())) state.SkipWithError("parse failed");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Logs_Encode_Protobuf);

void BM_Logs_Decode_Envelope(benchmark::State& state) {
  const std::vector<uint8_t> in = MarshalLogs(Context::Background(), Logs());
  for (auto _ : state) {
    auto back = UnmarshalLogs(in);
    // The result is tested before it is dereferenced. The count also catches an envelope that
    // decodes without error but yields, say, 199 records.
    if (!back.ok() || back->batch.LogRecordCount() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Logs_Decode_Envelope);

void BM_Logs_Decode_Protobuf(benchmark::State& state) {
  const std::string in = LogsOtlp();
  for (auto _ : state) {
    // Declared inside the loop so that each round builds and frees the whole message, as
    // UnmarshalLogs does with its batch; a reused message would keep memory from the round before.
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest m;
    if (!m.ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  // Each side counts its own input size, and these differ by the few bytes the envelope adds, so
  // the byte rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Logs_Decode_Protobuf);

void BM_Traces_Encode_Envelope(benchmark::State& state) {
  const Context ctx = Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = MarshalTraces(ctx, Traces());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Traces_Encode_Envelope);

void BM_Traces_Encode_Protobuf(benchmark::State& state) {
  // Filled from the same spans the envelope side encodes, before timing starts.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest m;
  if (!m.ParseFromString(TracesOtlp())) state.SkipWithError("parse failed");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Traces_Encode_Protobuf);

void BM_Traces_Decode_Envelope(benchmark::State& state) {
  // Encoded once up front, so the loop times decoding alone.
  const std::vector<uint8_t> in = MarshalTraces(Context::Background(), Traces());
  for (auto _ : state) {
    auto back = UnmarshalTraces(in);
    if (!back.ok() || back->batch.SpanCount() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Traces_Decode_Envelope);

void BM_Traces_Decode_Protobuf(benchmark::State& state) {
  const std::string in = TracesOtlp();
  for (auto _ : state) {
    // A new message per round, for the same reason as in the logs benchmark.
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest m;
    if (!m.ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Traces_Decode_Protobuf);

}  // namespace
}  // namespace quarnel::envelope
