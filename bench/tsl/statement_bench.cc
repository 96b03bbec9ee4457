// `set(attributes["k"], "v") where event_name == "x"` over 100,000 log
// records, half of them matching, against hand-written code doing the same
// test and write on the same records. Per record both take and close the
// transform context. "allocs/record" counts heap allocations after a
// warm-up pass.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/tdata_otlp/alloc_count.h"
#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

using otlpbench::AllocationCount;
using testing::LogContext;

constexpr int kRecords = 100000;

struct Records {
  tdata::Owned<tlog::LogRecordSlice> slice = tlog::NewLogRecordSlice();
  Records() {
    for (int i = 0; i < kRecords; ++i) slice->AppendEmpty().SetEventName(i % 2 == 0 ? "x" : "y");
  }
};

Records& SharedRecords() {
  static Records r;
  return r;
}

// Runs `run` (one pass over the records) once to warm up (the attribute
// exists from then on), then per iteration, counting allocations.
template <class Run>
void RunCounted(benchmark::State& state, Run& run) {
  run();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = AllocationCount();
    benchmark::DoNotOptimize(run());
    allocs += AllocationCount() - before;
  }
  state.counters["allocs/record"] = benchmark::Counter(static_cast<double>(allocs) /
                                                       (static_cast<double>(state.iterations()) * kRecords));
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_StatementSetWhere(benchmark::State& state) {
  component::TelemetrySettings settings;
  auto parser = testing::NewLogParser(settings);
  auto stmt = parser->ParseStatement(R"(set(attributes["k"], "v") where event_name == "x")");
  if (!stmt.ok()) {
    state.SkipWithError(stmt.error().Message().c_str());
    return;
  }
  const Statement<LogContext>& s = **stmt;
  Records& recs = SharedRecords();
  const Context& ctx = BindingContext();
  auto run = [&] {
    int matched = 0;
    for (int i = 0; i < kRecords; ++i) {
      LogContext tctx{recs.slice->At(i)};
      StatementResult<LogContext> r = s.Execute(ctx, &tctx);
      matched += r.matched ? 1 : 0;
    }
    return matched;
  };
  RunCounted(state, run);
}
BENCHMARK(BM_StatementSetWhere)->Unit(benchmark::kMillisecond);

void BM_DirectSetWhere(benchmark::State& state) {
  Records& recs = SharedRecords();
  auto run = [&] {
    int matched = 0;
    for (int i = 0; i < kRecords; ++i) {
      LogContext tctx{recs.slice->At(i)};
      if (tctx.record.EventName() == "x") {
        tctx.record.Attributes().PutStr("k", "v");
        ++matched;
      }
    }
    return matched;
  };
  RunCounted(state, run);
}
BENCHMARK(BM_DirectSetWhere)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::tsl
