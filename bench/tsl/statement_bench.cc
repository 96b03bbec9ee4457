// `set(attributes["k"], "v") where event_name == "x"` over 100,000 log
// records, half of them matching, against hand-written code doing the same
// test and write on the same records. Per record both take and close the
// transform context. "allocs/record" counts heap allocations after a
// warm-up pass. BM_SetWhereRatio runs both alternately and reports the ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/common/run_counted.h"
#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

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

// One pass of the bound statement over the records.
int StatementPass(const Statement<LogContext>& s, Records& recs) {
  const Context& ctx = BindingContext();
  int matched = 0;
  for (int i = 0; i < kRecords; ++i) {
    LogContext tctx{recs.slice->At(i)};
    StatementResult<LogContext> r = s.Execute(ctx, &tctx);
    matched += r.matched ? 1 : 0;
  }
  return matched;
}

// One pass of the same test and write by hand.
int DirectPass(Records& recs) {
  int matched = 0;
  for (int i = 0; i < kRecords; ++i) {
    LogContext tctx{recs.slice->At(i)};
    if (tctx.record.EventName() == "x") {
      tctx.record.Attributes().PutStr("k", "v");
      ++matched;
    }
  }
  return matched;
}

std::shared_ptr<const Statement<LogContext>> SetWhere(benchmark::State& state) {
  component::TelemetrySettings settings;
  auto parser = testing::NewLogParser(settings);
  auto stmt = parser->ParseStatement(R"(set(attributes["k"], "v") where event_name == "x")");
  if (!stmt.ok()) {
    state.SkipWithError(stmt.error().Message().c_str());
    return nullptr;
  }
  return *stmt;
}

void BM_StatementSetWhere(benchmark::State& state) {
  auto s = SetWhere(state);
  if (!s) return;
  Records& recs = SharedRecords();
  auto run = [&] { return StatementPass(*s, recs); };
  benchutil::RunCounted(state, run, kRecords, "allocs/record");
}
BENCHMARK(BM_StatementSetWhere)->Unit(benchmark::kMillisecond);

void BM_DirectSetWhere(benchmark::State& state) {
  Records& recs = SharedRecords();
  auto run = [&] { return DirectPass(recs); };
  benchutil::RunCounted(state, run, kRecords, "allocs/record");
}
BENCHMARK(BM_DirectSetWhere)->Unit(benchmark::kMillisecond);

// Both passes alternately in every iteration, so that both see the same
// load on a shared machine: "ratio" is the statement's time over the
// direct code's, summed over the iterations.
void BM_SetWhereRatio(benchmark::State& state) {
  auto s = SetWhere(state);
  if (!s) return;
  Records& recs = SharedRecords();
  auto bound = [&] { return StatementPass(*s, recs); };
  auto direct = [&] { return DirectPass(recs); };
  benchutil::RunRatio(state, bound, direct);
}
BENCHMARK(BM_SetWhereRatio)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::tsl
