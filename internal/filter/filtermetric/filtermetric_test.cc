/*
 * Builds skip expressions from YAML with the gate off and on, runs them over a fixed batch of
 * three metrics and compares the answers as text. Decode supplies the properties, and Batch
 * supplies the metrics and renders one character for each. A creation error or a null expression
 * takes the place of that text, so one expected string covers all outcomes.
 */
#include "internal/filter/filtermetric/filtermetric.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/filter/filtermatcher/bridge_testing.h"
#include "internal/filter/filtermatcher/gates.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filtermetric {
namespace {

using K = tsl::tslmetric::TransformContext;
using Props = std::optional<filterconfig::MetricMatchProperties>;

// Metrics cpu.time (sum, state=idle), mem.used (gauge, no attributes) and
// an empty metric "none".
struct Batch {
  // The three members are initialized in declaration order, each from the one before it, so they
  // can't be reordered.
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  // The order of appending fixes the positions in the text of Skips: cpu.time first, mem.used
  // second, none third.
  Batch() {
    auto cpu = sm.Metrics().AppendEmpty();
    cpu.SetName("cpu.time");
    cpu.SetEmptySum().DataPoints().AppendEmpty().Attributes().PutStr("state", "idle");
    auto mem = sm.Metrics().AppendEmpty();
    mem.SetName("mem.used");
    mem.SetEmptyGauge().DataPoints().AppendEmpty();
    sm.Metrics().AppendEmpty().SetName("none");
  }
  // Needs a non-null expression. One character stands for each metric: 1 is skipped, 0 is kept, E
  // is an evaluation error. So "011" keeps cpu.time and skips the other two.
  std::string Skips(const filter::expr::BoolExprPtr<K>& e) {
    std::string out;
    for (int i = 0; i < sm.Metrics().Len(); ++i) {
      auto tc = tsl::tslmetric::NewTransformContext(rm, sm, sm.Metrics().At(i));
      Result<bool> r = e->Eval(Context::Background(), tc.get());
      out.push_back(!r.ok() ? 'E' : *r ? '1' : '0');
    }
    return out;
  }
};

// Empty text gives nullopt, a side that is not configured at all. A decoding failure is recorded
// with EXPECT, because the ASSERT macros return without a value and can't be used in a function
// that returns one.
Props Decode(const std::string& yaml) {
  if (yaml.empty()) return std::nullopt;
  filterconfig::MetricMatchProperties p;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&p);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return p;
}

// Each rule built by the native matchers and by the bridge (gate on); the
// bridge column says where the two differ.
TEST(MetricSkipExpr, IncludeExcludeRules) {
  struct Case {
    std::string include;
    std::string exclude;
    std::string want;      // skip per metric, or the creation error
    std::string bridge{};  // the bridge's answer where it differs
  };
  // In the third case the include pattern matches cpu.time and mem.used, so "none" is skipped for
  // missing include; exclude then names mem.used, which gives "011". In the fourth the unanchored
  // "used" is found inside mem.used, giving "010". In the first expr case with expressions,
  // cpu.time satisfies the label test and mem.used the name test, which leaves only the last
  // metric skipped: "001".
  const std::vector<Case> cases = {
      {"", "", "none"},
      {"{match_type: strict, metric_names: [cpu.time]}", "", "011"},
      {"{match_type: regexp, metric_names: ['^(cpu|mem)\\.']}", "{match_type: strict, metric_names: [mem.used]}",
       "011"},
      {"", "{match_type: regexp, metric_names: [used]}", "010"},
      {"{match_type: strict, resource_attributes: [{key: host}]}", "", "none"},
      {"{match_type: expr, metric_names: [cpu.time]}", "", "none"},  // names are ignored under expr
      {"{match_type: expr, expressions: ['Label(\"state\") == \"idle\"', 'MetricName == \"mem.used\"']}", "", "001",
       "expressions configuration cannot be converted to TSL - see processor/filterprocessor/filterprocessor.h for TSL "
       "configuration"},
      {"", "{match_type: expr, expressions: ['MetricType == \"Gauge\"']}", "010",
       "expressions configuration cannot be converted to TSL - see processor/filterprocessor/filterprocessor.h for TSL "
       "configuration"},
      // A non-boolean result fails every metric with points; the empty one has none.
      {"", "{match_type: expr, expressions: ['1']}", "EE0",
       "expressions configuration cannot be converted to TSL - see processor/filterprocessor/filterprocessor.h for TSL "
       "configuration"},
      {"{match_type: expr, expressions: ['MetricName ==']}", "", "compile"},
      {"{match_type: regexp, metric_names: ['(']}", "", "missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
      {"{match_type: xyz, metric_names: [a]}", "", "unrecognized match_type: 'xyz', valid types are: [regexp strict]",
       "111"},
      {"{match_type: strict, metric_names: [a]}", "{match_type: regexp, metric_names: ['(']}", "missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      // The properties are decoded anew inside the callback, so the two runs share no state.
      Result<filter::expr::BoolExprPtr<K>> e = filtermatcher::testing::WithBridge(
          filtermatcher::MetricBridgeGate(), bridge, [&] { return NewSkipExpr(Decode(c.include), Decode(c.exclude)); });
      // Null is sorted out before Skips, which dereferences the expression. Each run gets a fresh
      // Batch.
      std::string got = !e.ok() ? e.error().Message() : *e == nullptr ? "none" : Batch().Skips(*e);
      const std::string& want = bridge && !c.bridge.empty() ? c.bridge : c.want;
      // "compile" is a marker, not a message: any creation error will do, and its text is not
      // compared. That row has no bridge text, so the marker applies to both gate settings.
      if (want == "compile") {
        EXPECT_FALSE(e.ok()) << c.include;
        continue;
      }
      filtermatcher::testing::ExpectOutcome(got, want, bridge, c.include + " / " + c.exclude);
    }
  }
}

// Needs the gate off: with it on, creation is refused for expressions, as the table above shows,
// and the first assertion would stop the test.
TEST(MetricSkipExpr, EvaluationErrorNamesTheMetric) {
  Result<filter::expr::BoolExprPtr<K>> e = NewSkipExpr(std::nullopt, Decode("{match_type: expr, expressions: ['1']}"));
  ASSERT_TRUE(e.ok());
  Batch b;
  // Index 0 is cpu.time, whose single point carries state=idle; both appear in the expected
  // message. The expression 1 gives an int, not a bool, hence the type and result there.
  auto tc = tsl::tslmetric::NewTransformContext(b.rm, b.sm, b.sm.Metrics().At(0));
  Result<bool> r = (*e)->Eval(Context::Background(), tc.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "filter returned non-boolean value type=int result=1 metric=cpu.time, attributes=map[state:idle]");
}

}  // namespace
}  // namespace quarnel::filtermetric
