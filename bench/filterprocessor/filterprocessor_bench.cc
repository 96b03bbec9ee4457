// The filter processor dropping by conditions, beside hand-written code
// doing the same tests on the same records in the same run, on the sdk and
// tailed batches of bench/tdata_otlp/requests.h. Items/s are records (spans)
// per second on one core; every iteration filters a fresh copy of the
// batch, the copy included on both sides (copy/* is the copy alone).
//
//   Processor/logs_processor_{sdk,tailed}  log_conditions: severity text
//                      WARN, the attribute thread.name =
//                      http-nio-8080-exec-7, IsMatch(body, " DEBUG ")
//   HandLogs/logs_hand_{sdk,tailed}        the same three tests in a RemoveIf loop
//   Processor/traces_processor_sdk         trace_conditions: kind
//                      SPAN_KIND_CLIENT, the attribute http.request.method = POST
//   HandTraces/traces_hand_sdk             the same in a RemoveIf loop
//   CopyOnly/copy_*                        the copy alone
//   Legacy/legacy_{native,bridge}_tailed   one legacy exclude rule (regexp
//                      body " DEBUG " or " WARN ", attribute log.file.name
//                      ^checkout) evaluated on every
//                      record by the native matcher and by its conversion
//                      into conditions
//
// Run with --benchmark_filter='^(Processor|Hand|CopyOnly|Legacy)' (the
// binary also holds the codec benchmarks whose requests it reuses).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <span>
#include <string>

#include "bench/tdata_otlp/requests.h"
#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "featuregate/registry.h"
#include "internal/filter/filterlog/filterlog.h"
#include "internal/filter/filtermatcher/gates.h"
#include "processor/filterprocessor/factory.h"
#include "service/internal/testutil/configure.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filterprocessor {
namespace {

// Measures a condition-driven filter against equivalent hand-written removal loops, and one legacy
// exclude rule in two built forms. The batches are decoded once into function-local statics and
// stay unchanged; the removal runs work on a new copy per iteration, because removal edits a batch
// in place. NewProcessor ends the pipeline in a consumer that only counts what arrives, which
// gives the same kept_per_batch figure as the hand loops compute. Legacy evaluates without
// removing, so it makes a single copy before its timed loop. The conditions and the hand-written
// tests have to change together, or the two sides stop doing equal work.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const tlog::Logs& SdkLogs() {
  // The decode runs on the first call, and later calls return the same batch. Bytes makes a view
  // that owns nothing, but the string behind it lasts at least to the end of this expression, past
  // the decode.
  static const tlog::Logs b = *tlog::ProtoUnmarshaler().UnmarshalLogs(Bytes(otlpbench::SdkLogsBytes()));
  return b;
}
const tlog::Logs& TailedLogs() {
  static const tlog::Logs b = *tlog::ProtoUnmarshaler().UnmarshalLogs(Bytes(otlpbench::TailedLogsBytes()));
  return b;
}
const ttrace::Traces& SdkTraces() {
  static const ttrace::Traces b = *ttrace::ProtoUnmarshaler().UnmarshalTraces(Bytes(otlpbench::SdkTracesBytes()));
  return b;
}

// Gives the caller a batch of its own to cut down. If the shared batch were filtered directly, the
// second iteration would find the matching records already gone and time an easier job.
tlog::Logs Copy(const tlog::Logs& src) {
  tlog::Logs dst = tlog::NewLogs();
  src.CopyTo(dst);
  return dst;
}
ttrace::Traces Copy(const ttrace::Traces& src) {
  ttrace::Traces dst = ttrace::NewTraces();
  src.CopyTo(dst);
  return dst;
}

// The conditions are alternatives: one true condition drops the record, as one true test does in
// HandDrops. The spaces inside " DEBUG " count, so "x DEBUG y" matches while a body starting with
// "DEBUG" does not match there.
constexpr char kLogConditions[] = R"yaml(
log_conditions:
  - 'log.severity_text == "WARN"'
  - 'log.attributes["thread.name"] == "http-nio-8080-exec-7"'
  - 'IsMatch(log.body.string, " DEBUG ")'
)yaml";
constexpr char kTraceConditions[] = R"yaml(
trace_conditions:
  - 'span.kind == SPAN_KIND_CLIENT'
  - 'span.attributes["http.request.method"] == "POST"'
)yaml";

// Configures the filter from YAML through its factory, as a service would, and returns null if the
// configuration or the creation fails. The consumer keeps the raw kept pointer, so the counter has
// to outlive the processor.
template <class B>
std::shared_ptr<processor::Processor<B>> NewProcessor(const char* yaml, std::atomic<int64_t>* kept) {
  auto f = NewFactory();
  Result<component::ConfigPtr> cfg = service::testutil::Configure(f, yaml);
  if (!cfg.ok()) return nullptr;
  auto next = *consumer::NewConsumer<B>([kept](const Context&, B b) {
    // Logs and traces count their items through different methods, so the choice is made at
    // compile time and the branch for the other type is never instantiated.
    if constexpr (std::is_same_v<B, tlog::Logs>) {
      // Relaxed order is enough: only the sum matters, and no other data is published through the
      // counter.
      kept->fetch_add(b.LogRecordCount(), std::memory_order_relaxed);
    } else {
      kept->fetch_add(b.SpanCount(), std::memory_order_relaxed);
    }
    // An empty Error means success, so the processor sees its batch accepted.
    return Error();
  });
  component::CreateSettings set;
  set.id = component::MustNewID("filter");
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    auto p = f->CreateLogs(Context::Background(), set, *cfg, next);
    return p.ok() ? *p : nullptr;
  } else {
    auto p = f->CreateTraces(Context::Background(), set, *cfg, next);
    return p.ok() ? *p : nullptr;
  }
}

template <class B>
void Processor(benchmark::State& state, const B& batch, const char* yaml) {
  // Declared before the processor, so it is destroyed after it and the consumer's pointer stays
  // valid throughout.
  std::atomic<int64_t> kept{0};
  auto p = NewProcessor<B>(yaml, &kept);
  if (!p) {
    state.SkipWithError("processor does not build");
    return;
  }
  for (auto _ : state) {
    Error err = p->Consume(Context::Background(), Copy(batch));
    benchmark::DoNotOptimize(err);
  }
  int64_t items = 0;
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    items = batch.LogRecordCount();
  } else {
    items = batch.SpanCount();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
  // Average number of items that reached the consumer per iteration. For example, 3000 kept over 4
  // iterations gives 750. It should equal the figure of the matching hand loop; a difference means
  // the two sides do not drop the same records.
  state.counters["kept_per_batch"] = static_cast<double>(kept.load()) / static_cast<double>(state.iterations());
}

// Returns true when the record is to be removed. The plain comparisons come first, so the regular
// expression runs only on records that neither of them has dropped.
bool HandDrops(tlog::LogRecord lr, const RE2& body) {
  if (lr.SeverityText() == "WARN") return true;
  auto [thread, found] = lr.Attributes().Get("thread.name");
  // The type is checked before Str is read, so an attribute holding a number or a map simply does
  // not match.
  if (found && thread.Type() == tcommon::ValueType::Str && thread.Str() == "http-nio-8080-exec-7") return true;
  // body.string: a text body as it is, any other by its text form (JSON
  // for maps and lists), as the condition reads it.
  tcommon::Value b = lr.Body();
  // Separate calls keep a text body from going through AsString, so the conversion is paid only by
  // the other body types.
  return b.Type() == tcommon::ValueType::Str ? RE2::PartialMatch(b.Str(), body) : RE2::PartialMatch(b.AsString(), body);
}

void HandLogs(benchmark::State& state, const tlog::Logs& batch) {
  const RE2 body(" DEBUG ");
  int64_t kept = 0;
  for (auto _ : state) {
    tlog::Logs ld = Copy(batch);
    // Removal works from the inside out: records first, then scopes left without records, then
    // resources left without scopes. If a resource's single scope loses its last record, both go.
    // The wrappers passed by value still refer to the data in ld, so removing through them changes
    // ld.
    ld.ResourceLogs().RemoveIf([&](tlog::ResourceLogs rl) {
      rl.ScopeLogs().RemoveIf([&](tlog::ScopeLogs sl) {
        sl.LogRecords().RemoveIf([&](tlog::LogRecord lr) { return HandDrops(lr, body); });
        return sl.LogRecords().Len() == 0;
      });
      return rl.ScopeLogs().Len() == 0;
    });
    kept += ld.LogRecordCount();
    benchmark::DoNotOptimize(ld);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch.LogRecordCount());
  state.counters["kept_per_batch"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
}

void HandTraces(benchmark::State& state, const ttrace::Traces& batch) {
  int64_t kept = 0;
  for (auto _ : state) {
    ttrace::Traces td = Copy(batch);
    td.ResourceSpans().RemoveIf([&](ttrace::ResourceSpans rs) {
      rs.ScopeSpans().RemoveIf([&](ttrace::ScopeSpans ss) {
        ss.Spans().RemoveIf([&](ttrace::Span s) {
          // The same two tests as kTraceConditions, also as alternatives; the attribute is looked
          // up only for spans that are not of client kind.
          if (s.Kind() == ttrace::SpanKindClient) return true;
          auto [m, found] = s.Attributes().Get("http.request.method");
          return found && m.Type() == tcommon::ValueType::Str && m.Str() == "POST";
        });
        return ss.Spans().Len() == 0;
      });
      return rs.ScopeSpans().Len() == 0;
    });
    kept += td.SpanCount();
    benchmark::DoNotOptimize(td);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch.SpanCount());
  state.counters["kept_per_batch"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
}

template <class B>
void CopyOnly(benchmark::State& state, const B& batch) {
  // Reports no item rate, so subtract its time per iteration from that of the other runs.
  // Destroying the copy falls inside the loop, as it does in the hand loops.
  for (auto _ : state) {
    B b = Copy(batch);
    benchmark::DoNotOptimize(b);
  }
}

void Legacy(benchmark::State& state, bool bridge) {
  constexpr char kRule[] =
      "exclude: {match_type: regexp, log_bodies: [' DEBUG ', ' WARN '], attributes: [{key: log.file.name, value: "
      "'^checkout'}]}";
  filterconfig::MatchConfig mc;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(kRule);
  // Unmarshal returns an Error that is true on failure, so either a parse or a decode problem ends
  // the run here.
  if (!v.ok() || cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&mc)) {
    state.SkipWithError("rule does not decode");
    return;
  }
  // The gates have to be in the global registry before one can be set by its ID.
  filtermatcher::RegisterGates();
  (void)featuregate::GlobalRegistry().Set(filtermatcher::LogBridgeGate().ID(), bridge);
  // The gate is switched only around this call, so it decides which form gets built, not how it is
  // evaluated later. It is put back to false before the result is checked, so a failed build does
  // not leave it on for later benchmarks.
  auto skip = filterlog::NewSkipExpr(mc);
  (void)featuregate::GlobalRegistry().Set(filtermatcher::LogBridgeGate().ID(), false);
  if (!skip.ok() || *skip == nullptr) {
    state.SkipWithError("rule does not build");
    return;
  }
  tlog::Logs ld = Copy(TailedLogs());
  tlog::ResourceLogs rl = ld.ResourceLogs().At(0);
  // Only the first scope of the first resource is evaluated, and the item count below uses the
  // length of that same scope.
  tlog::ScopeLogs sl = rl.ScopeLogs().At(0);
  int64_t skipped = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the skips of one pass and needs no division by
    // the iterations.
    skipped = 0;
    for (auto [i, lr] : sl.LogRecords().All()) {
      auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr);
      Result<bool> r = (*skip)->Eval(Context::Background(), tc.get());
      // Adds 1 only for a successful evaluation that says skip; an error counts as not skipped.
      skipped += r.ok() && *r;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * sl.LogRecords().Len());
  state.counters["skipped"] = static_cast<double>(skipped);
}

// The batch expression is evaluated inside the registered function, so decoding waits until the
// benchmark runs, and happens before its timed loop starts.
BENCHMARK_CAPTURE(Processor, logs_processor_sdk, SdkLogs(), kLogConditions);
BENCHMARK_CAPTURE(HandLogs, logs_hand_sdk, SdkLogs());
BENCHMARK_CAPTURE(Processor, logs_processor_tailed, TailedLogs(), kLogConditions);
BENCHMARK_CAPTURE(HandLogs, logs_hand_tailed, TailedLogs());
BENCHMARK_CAPTURE(Processor, traces_processor_sdk, SdkTraces(), kTraceConditions);
BENCHMARK_CAPTURE(HandTraces, traces_hand_sdk, SdkTraces());
BENCHMARK_CAPTURE(CopyOnly, copy_logs_sdk, SdkLogs());
BENCHMARK_CAPTURE(CopyOnly, copy_logs_tailed, TailedLogs());
BENCHMARK_CAPTURE(CopyOnly, copy_traces_sdk, SdkTraces());
BENCHMARK_CAPTURE(Legacy, legacy_native_tailed, false);
BENCHMARK_CAPTURE(Legacy, legacy_bridge_tailed, true);

}  // namespace
}  // namespace quarnel::filterprocessor
