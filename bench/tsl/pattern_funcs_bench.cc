// replace_pattern and ExtractPatterns as bound calls over the bodies of the
// tailed records (bench/tdata_otlp/tailed_lines.h: 1,000 application lines
// of 280 to 320 bytes), each beside the same work written with RE2 directly:
// RE2::GlobalReplace and a body write; RE2::Match and a new map of the named
// groups. The *Ratio benchmarks run both alternately in every iteration and
// report the bound call's time over the direct code's ("ratio"), so that
// both see the same load on a shared machine; the others count the heap
// allocations per record after a warm-up pass ("allocs/record").
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>

#include "bench/common/run_counted.h"
#include "bench/tdata_otlp/tailed_lines.h"
#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"
#include "tsl/tslfuncs/pattern_converters.h"
#include "tsl/tslfuncs/pattern_editors.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;

constexpr int kRecords = 1000;
// Swaps the first two-digit pair around a colon (the timestamp's hour and
// minute): every pass matches and writes every body, and two passes give
// the bodies back.
constexpr const char* kSwap = "(\\d{2}):(\\d{2})";
constexpr const char* kExtract = "order (?P<order>ord-\\d+) placed by customer (?P<customer>\\d+)";

struct Records {
  tdata::Owned<tlog::LogRecordSlice> slice = tlog::NewLogRecordSlice();
  Records() {
    for (int i = 0; i < kRecords; ++i) slice->AppendEmpty().Body().SetStr(otlpbench::TailedLine(i));
  }
};

Parser<LogContext> PatternParser() {
  component::TelemetrySettings settings;
  FactoryMap<LogContext> fns = testing::LogFunctions();
  fns["replace_pattern"] = tslfuncs::NewReplacePatternFactory<LogContext>();
  fns["ExtractPatterns"] = tslfuncs::NewExtractPatternsFactory<LogContext>();
  return *NewParser<LogContext>(std::move(fns), testing::ParseLogPath, settings);
}

std::shared_ptr<const Statement<LogContext>> ReplaceStatement() {
  static const auto stmt = *PatternParser().ParseStatement(R"~(replace_pattern(body, "(\\d{2}):(\\d{2})", "$2:$1"))~");
  return stmt;
}

std::shared_ptr<const ValueExpression<LogContext>> ExtractExpression() {
  static const auto expr = *PatternParser().ParseValueExpression(
      R"~(ExtractPatterns(body, "order (?P<order>ord-\\d+) placed by customer (?P<customer>\\d+)"))~");
  return expr;
}

int BoundReplacePass(Records& recs) {
  const auto& stmt = *ReplaceStatement();
  int failed = 0;
  for (int i = 0; i < kRecords; ++i) {
    LogContext tctx{recs.slice->At(i)};
    failed += stmt.Execute(BindingContext(), &tctx).error ? 1 : 0;
  }
  return failed;
}

int DirectReplacePass(Records& recs) {
  static const RE2 re(kSwap);
  int replaced = 0;
  for (int i = 0; i < kRecords; ++i) {
    tcommon::Value body = recs.slice->At(i).Body();
    std::string s(body.Str());
    replaced += RE2::GlobalReplace(&s, re, "\\2:\\1");
    body.SetStr(s);
  }
  return replaced;
}

int BoundExtractPass(Records& recs) {
  const auto& expr = *ExtractExpression();
  int entries = 0;
  for (int i = 0; i < kRecords; ++i) {
    LogContext tctx{recs.slice->At(i)};
    Result<Val> v = expr.Eval(BindingContext(), &tctx);
    entries += v.ok() ? v->AsPMap().Len() : 0;
  }
  return entries;
}

int DirectExtractPass(Records& recs) {
  static const RE2 re(kExtract);
  int entries = 0;
  re2::StringPiece groups[3];
  for (int i = 0; i < kRecords; ++i) {
    std::string_view body = recs.slice->At(i).Body().Str();
    tdata::Owned<tcommon::Map> out = tcommon::NewMap();
    if (re.Match(re2::StringPiece(body.data(), body.size()), 0, body.size(), RE2::UNANCHORED, groups, 3)) {
      out->PutStr("order", std::string_view(groups[1].data(), groups[1].size()));
      out->PutStr("customer", std::string_view(groups[2].data(), groups[2].size()));
    }
    entries += out->Len();
  }
  return entries;
}

template <int (*Pass)(Records&)>
void BM_Counted(benchmark::State& state) {
  Records recs;
  auto run = [&] { return Pass(recs); };
  benchutil::RunCounted(state, run, kRecords, "allocs/record");
}
BENCHMARK(BM_Counted<BoundReplacePass>)->Name("BM_ReplacePatternBound")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Counted<DirectReplacePass>)->Name("BM_ReplacePatternDirect")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Counted<BoundExtractPass>)->Name("BM_ExtractPatternsBound")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Counted<DirectExtractPass>)->Name("BM_ExtractPatternsDirect")->Unit(benchmark::kMicrosecond);

template <int (*Bound)(Records&), int (*Direct)(Records&)>
void BM_Ratio(benchmark::State& state) {
  Records recs;
  auto bound = [&] { return Bound(recs); };
  auto direct = [&] { return Direct(recs); };
  benchutil::RunRatio(state, bound, direct);
}
BENCHMARK(BM_Ratio<BoundReplacePass, DirectReplacePass>)->Name("BM_ReplacePatternRatio")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio<BoundExtractPass, DirectExtractPass>)
    ->Name("BM_ExtractPatternsRatio")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::tsl
