// Decode of OTLP/JSON export requests through the batch API, as the OTLP
// receiver decodes a JSON body: logs and traces requests of 4 KB, 64 KB,
// 1 MB and 16 MB (records of a 150-byte body and three attributes; spans of
// a name and three attributes), each decoded over and over on one thread.
// Small bodies reuse the thread's parser; past its kept room (128 KiB of
// document, internal/base/kept.h) each decode sizes a parser of its own and
// gives it back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::otlpbench {
namespace {

std::string Attributes() {
  return R"("attributes":[{"key":"http.method","value":{"stringValue":"GET"}},)"
         R"({"key":"http.status_code","value":{"intValue":"200"}},)"
         R"({"key":"net.peer.name","value":{"stringValue":"backend-7.example"}}])";
}

// A request of `bytes` bytes or a little more.
std::string JsonRequest(bool logs, size_t bytes) {
  const std::string item =
      logs
          ? R"({"timeUnixNano":"1700000000000000000","severityNumber":9,"severityText":"INFO","body":{"stringValue":")" +
                std::string(150, 'x') + R"("},)" + Attributes() + "}"
          : R"({"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":"GET /api/v1/items",)"
            R"("kind":2,"startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000000001000000",)" +
                Attributes() + "}";
  const std::string open = logs ? R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":)"
                                  R"({"stringValue":"shop"}}]},"scopeLogs":[{"scope":{"name":"s"},"logRecords":[)"
                                : R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":)"
                                  R"({"stringValue":"shop"}}]},"scopeSpans":[{"scope":{"name":"s"},"spans":[)";
  std::string out = open;
  while (out.size() < bytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + "]}]}]}";
}

void BM_JsonDecode(benchmark::State& state, bool logs) {
  const std::string body = JsonRequest(logs, static_cast<size_t>(state.range(0)));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    if (logs) {
      Result<tlog::Logs> got = tlog::JSONUnmarshaler().UnmarshalLogs(bytes);
      if (!got.ok()) state.SkipWithError(got.error().Message().c_str());
      benchmark::DoNotOptimize(got);
    } else {
      Result<ttrace::Traces> got = ttrace::JSONUnmarshaler().UnmarshalTraces(bytes);
      if (!got.ok()) state.SkipWithError(got.error().Message().c_str());
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK_CAPTURE(BM_JsonDecode, logs, true)
    ->Name("otlp/json/logs/decode")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JsonDecode, traces, false)
    ->Name("otlp/json/traces/decode")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::otlpbench
