// Parse time of statement-language texts: a common statement, and texts
// nested 10, 20 and 30 deep, whose time must grow linearly with the depth
// (the nested lambda bodies are tried as a value and again as a condition
// at every level).
#include <benchmark/benchmark.h>

#include <string>

#include "tsl/grammar_parser.h"

namespace quarnel::tsl::grammar {
namespace {

// Each text is built before the timed loop, so only parsing is measured. The nested benchmarks
// share one shape: a helper wraps a small seed text depth times, the loop parses the result as a
// statement, condition or value expression, and the depth becomes the N of the complexity fit.
void BM_ParseStatement(benchmark::State& state) {
  const std::string text = R"(set(attributes["k"], "v") where event_name == "x")";
  for (auto _ : state) benchmark::DoNotOptimize(ParseStatement(text));
}
BENCHMARK(BM_ParseStatement);

// Wraps from the inside out: depth 1 gives set(y, Any(x, (p) => 1 == true)), and a further level
// puts that whole Any call where the 1 stood.
std::string NestedLambdas(int64_t depth) {
  std::string s = "1";
  for (int64_t i = 0; i < depth; ++i) s = "Any(x, (p) => " + s + " == true)";
  return "set(y, " + s + ")";
}

void BM_ParseNestedLambdas(benchmark::State& state) {
  const std::string text = NestedLambdas(state.range(0));
  for (auto _ : state) {
    auto r = ParseStatement(text);
    // A rejected text marks the run as failed, so the time of an early parse error is not taken
    // for a result.
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
// The fit reports a coefficient and an error term; growth that is not linear shows there and does
// not fail the run.
BENCHMARK(BM_ParseNestedLambdas)->Arg(10)->Arg(20)->Arg(30)->Complexity(benchmark::oN);

// Depth 2 gives ((a == 1 or b == 2) or b == 2).
std::string NestedConditions(int64_t depth) {
  std::string s = "a == 1";
  for (int64_t i = 0; i < depth; ++i) s = "(" + s + " or b == 2)";
  return s;
}

void BM_ParseNestedConditions(benchmark::State& state) {
  const std::string text = NestedConditions(state.range(0));
  for (auto _ : state) {
    auto r = ParseCondition(text);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseNestedConditions)->Arg(10)->Arg(20)->Arg(30)->Complexity(benchmark::oN);

// Depth 1 gives Concat([attributes["a"], [1, {"k": 2}]], "-"), so each level adds a call, two
// lists and a map.
std::string NestedCalls(int64_t depth) {
  std::string s = "attributes[\"a\"]";
  for (int64_t i = 0; i < depth; ++i) s = "Concat([" + s + ", [1, {\"k\": 2}]], \"-\")";
  return s;
}

void BM_ParseNestedCalls(benchmark::State& state) {
  const std::string text = NestedCalls(state.range(0));
  for (auto _ : state) {
    auto r = ParseValueExpression(text);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseNestedCalls)->Arg(10)->Arg(20)->Arg(30)->Complexity(benchmark::oN);

}  // namespace
}  // namespace quarnel::tsl::grammar
