// The transform processor against the same edits written by hand, on the
// same records, in the same run. Five statements per record:
//
//   set(attributes["env"], "prod")
//   delete_key(attributes, "thread.id")
//   replace_pattern(body, "[0-9]+", "N")          (name in place of body on spans)
//   truncate_all(attributes, 64)
//   set(severity_text, "WARN") where severity_number >= SEVERITY_NUMBER_WARN
//                                                  (spans: set(status.message, "server")
//                                                   where kind == SPAN_KIND_SERVER)
//
// Every pass edits a fresh copy of the decoded batch (the copy is not
// timed). Reported: records/s of the processor (items_per_second), "ratio"
// (hand-written time over the processor's: the goal is at least 0.5),
// "allocs/record" of the processor, and for logs in flat mode "flat_ratio"
// (the flat processor's time over the plain one's).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "bench/tdata_otlp/alloc_count.h"
#include "bench/tdata_otlp/requests.h"
#include "component/component.h"
#include "featuregate/registry.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/logs/processor.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"
#include "processor/transformprocessor/internal/traces/processor.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::transformprocessor {
namespace {

// Must equal the limit in the truncate_all statements below, or the two sides of the ratio do
// different work.
constexpr int64_t kLimit = 64;

// Puts all statements into one group, in the order given; the hand-written edits follow the same
// order.
std::vector<common::ContextStatements> Groups(std::vector<std::string> statements) {
  common::ContextStatements g;
  g.statements = std::move(statements);
  return {g};
}

tsl::ErrorMode Ignore() {
  tsl::ErrorMode m;
  m.value = "ignore";
  return m;
}

// Throws when the processor cannot be built, for instance over a statement it rejects, so a bad
// statement ends the run instead of yielding figures. An edit to a statement here needs the same
// edit in HandLogs.
std::shared_ptr<const logs::Processor> LogProcessor(bool flat) {
  auto p = logs::NewProcessor(
      Groups({R"(set(log.attributes["env"], "prod"))", R"(delete_key(log.attributes, "thread.id"))",
              R"(replace_pattern(log.body, "[0-9]+", "N"))", "truncate_all(log.attributes, 64)",
              R"(set(log.severity_text, "WARN") where log.severity_number >= SEVERITY_NUMBER_WARN)"}),
      Ignore(), flat, LogFunctions(), component::TelemetrySettings{});
  if (!p.ok()) throw std::runtime_error(p.error().Message());
  return *p;
}

// The span twin of LogProcessor, whose statements HandSpans mirrors. It also takes the span event
// functions, though no statement here works on events.
std::shared_ptr<const traces::Processor> SpanProcessor() {
  auto p = traces::NewProcessor(
      Groups({R"(set(span.attributes["env"], "prod"))", R"(delete_key(span.attributes, "thread.id"))",
              R"(replace_pattern(span.name, "[0-9]+", "N"))", "truncate_all(span.attributes, 64)",
              R"(set(span.status.message, "server") where span.kind == SPAN_KIND_SERVER)"}),
      Ignore(), SpanFunctions(), SpanEventFunctions(), component::TelemetrySettings{});
  if (!p.ok()) throw std::runtime_error(p.error().Message());
  return *p;
}

// The hand-written edits.
const re2::RE2& Digits() {
  // Compiled once, on first use, so the hand-written side does not pay for compiling the pattern
  // on each record.
  static const re2::RE2 re("[0-9]+");
  return re;
}

// Lengths are in bytes: a string of 64 is left alone, one of 65 loses its last byte, and values of
// other types are skipped. The shortened text is copied into its own string before SetStr, as it
// would otherwise be read from the value being overwritten.
void Truncate(const tcommon::Map& attrs) {
  attrs.Range([](std::string_view, const tcommon::Value& v) {
    if (v.Type() == tcommon::ValueType::Str && static_cast<int64_t>(v.Str().size()) > kLimit) {
      v.SetStr(std::string(v.Str().substr(0, kLimit)));
    }
    return true;
  });
}

// Text without a digit returns before the copy and the write, so it costs one search. Otherwise
// each run of digits becomes a single N: "order 123 item 45" turns into "order N item N". The copy
// also lets set overwrite the field that text points into.
template <class Set>
void ReplaceDigits(std::string_view text, Set set) {
  if (!re2::RE2::PartialMatch(text, Digits())) return;
  std::string s(text);
  re2::RE2::GlobalReplace(&s, Digits(), "N");
  set(s);
}

// Does the five edits in the order of the statements in LogProcessor. Truncation comes after "env"
// is put and "thread.id" removed, so it sees the same attributes as truncate_all does. The
// returned count gives the caller a value to keep alive.
int64_t HandLogs(tlog::Logs ld) {
  int64_t n = 0;
  for (int rl_index = 0; rl_index < ld.ResourceLogs().Len(); ++rl_index) {
    auto rl = ld.ResourceLogs().At(rl_index);
    for (int sl_index = 0; sl_index < rl.ScopeLogs().Len(); ++sl_index) {
      auto sl = rl.ScopeLogs().At(sl_index);
      for (int lr_index = 0; lr_index < sl.LogRecords().Len(); ++lr_index) {
        auto lr = sl.LogRecords().At(lr_index);
        tcommon::Map attrs = lr.Attributes();
        attrs.PutStr("env", "prod");
        attrs.Remove("thread.id");
        // A body that is not a string, such as a map, has no text to search and stays as it is.
        if (lr.Body().Type() == tcommon::ValueType::Str) {
          ReplaceDigits(lr.Body().Str(), [&](std::string_view s) { lr.Body().SetStr(s); });
        }
        Truncate(attrs);
        // 13 is the number of SEVERITY_NUMBER_WARN, and the test is a lower bound, so an error
        // record (17) gets the text "WARN" too.
        if (lr.SeverityNumber() >= 13) lr.SetSeverityText("WARN");
        ++n;
      }
    }
  }
  return n;
}

int64_t HandSpans(ttrace::Traces td) {
  int64_t n = 0;
  for (int rs_index = 0; rs_index < td.ResourceSpans().Len(); ++rs_index) {
    auto rs = td.ResourceSpans().At(rs_index);
    for (int ss_index = 0; ss_index < rs.ScopeSpans().Len(); ++ss_index) {
      auto ss = rs.ScopeSpans().At(ss_index);
      for (int span_index = 0; span_index < ss.Spans().Len(); ++span_index) {
        auto span = ss.Spans().At(span_index);
        tcommon::Map attrs = span.Attributes();
        attrs.PutStr("env", "prod");
        attrs.Remove("thread.id");
        // A span name is plain text, so this needs no type check as the log body does.
        ReplaceDigits(span.Name(), [&](std::string_view s) { span.SetName(s); });
        Truncate(attrs);
        if (span.Kind() == ttrace::SpanKindServer) span.Status().SetMessage("server");
        ++n;
      }
    }
  }
  return n;
}

// A view without a copy: the string has to outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Only the branch that fits B is compiled, so Traces needs no LogRecordCount. Every type other
// than Logs takes the second branch.
template <class B>
int64_t Records(const B& b) {
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    return b.LogRecordCount();
  } else {
    return b.SpanCount();
  }
}

template <class B>
B New() {
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    return tlog::NewLogs();
  } else {
    return ttrace::NewTraces();
  }
}

// Each iteration: a fresh copy for `measured`, one for `reference`; times
// summed apart. items/s and allocations are the measured side's.
template <class B, class Measured, class Reference>
void Compare(benchmark::State& state, const B& source, Measured measured, Reference reference, const char* ratio_name) {
  const int64_t records = Records(source);
  std::chrono::steady_clock::duration measured_time{}, reference_time{};
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Both copies are needed in every iteration because the edits work in place: on a second pass
    // the digits would already be N and "thread.id" gone, leaving less to do.
    B a = New<B>();
    B b = New<B>();
    source.CopyTo(a);
    source.CopyTo(b);
    // The counter is read after the copies are made and again before the reference runs, so only
    // the measured side's allocations are added.
    const uint64_t before = otlpbench::AllocationCount();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(measured(a));
    auto t1 = std::chrono::steady_clock::now();
    allocs += otlpbench::AllocationCount() - before;
    benchmark::DoNotOptimize(reference(b));
    auto t2 = std::chrono::steady_clock::now();
    measured_time += t1 - t0;
    reference_time += t2 - t1;
    // Hands the measured side's time to the library, which uses it because the benchmarks are
    // registered with UseManualTime. Without that, the copies and the reference would count
    // towards items per second.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * records);
  // Reference time over measured time, from the totals of all iterations: 2 ms by the reference
  // against 4 ms measured gives 0.5, and above 1 the measured side is the faster.
  state.counters[ratio_name] = static_cast<double>(reference_time.count()) / static_cast<double>(measured_time.count());
  state.counters["allocs/record"] = static_cast<double>(allocs) /
                                    (static_cast<double>(state.iterations()) * static_cast<double>(records));
}

// The request is decoded once, before the loop, and Compare copies from it. Taking the source of
// the bytes as a function pointer lets one body serve both data sets.
void BM_Logs(benchmark::State& state, const std::string& (*bytes)()) {
  tlog::Logs source = *tlog::ProtoUnmarshaler().UnmarshalLogs(Bytes(bytes()));
  auto p = LogProcessor(false);
  Compare(
      state, source, [&](tlog::Logs ld) { return p->ProcessLogs(Context::Background(), ld).ok(); }, HandLogs, "ratio");
}

void BM_Spans(benchmark::State& state) {
  ttrace::Traces source = *ttrace::ProtoUnmarshaler().UnmarshalTraces(Bytes(otlpbench::SdkTracesBytes()));
  auto p = SpanProcessor();
  Compare(
      state, source, [&](ttrace::Traces td) { return p->ProcessTraces(Context::Background(), td).ok(); }, HandSpans,
      "ratio");
}

// Flat mode against the same processor without it: "flat_ratio" is the
// plain processor's time over the flat one's.
void BM_LogsFlat(benchmark::State& state, const std::string& (*bytes)()) {
  (void)featuregate::GlobalRegistry().Set(metadata::FlattenLogsGate().ID(), true);
  tlog::Logs source = *tlog::ProtoUnmarshaler().UnmarshalLogs(Bytes(bytes()));
  // Both processors are built after the gate is set and from the same statements, so the flag
  // passed here is what sets them apart. The plain one takes the reference place that the
  // hand-written edits have in BM_Logs.
  auto flat = LogProcessor(true);
  auto plain = LogProcessor(false);
  Compare(
      state, source, [&](tlog::Logs ld) { return flat->ProcessLogs(Context::Background(), ld).ok(); },
      [&](tlog::Logs ld) { return plain->ProcessLogs(Context::Background(), ld).ok(); }, "flat_ratio");
}

BENCHMARK_CAPTURE(BM_Logs, sdk, otlpbench::SdkLogsBytes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Logs, tailed, otlpbench::TailedLogsBytes)->UseManualTime();
// BENCHMARK_CAPTURE adds the "/sdk" suffix by itself; the span benchmark captures nothing, so its
// name is written out to match.
BENCHMARK(BM_Spans)->Name("BM_Spans/sdk")->UseManualTime();
BENCHMARK_CAPTURE(BM_LogsFlat, sdk, otlpbench::SdkLogsBytes)->UseManualTime();
BENCHMARK_CAPTURE(BM_LogsFlat, tailed, otlpbench::TailedLogsBytes)->UseManualTime();

}  // namespace
}  // namespace quarnel::transformprocessor
