#include "internal/filter/filtermetric/filtermetric.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/filter/filtermatcher/gates.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filtermetric {
namespace {

using K = tsl::tslmetric::TransformContext;
using Props = std::optional<filterconfig::MetricMatchProperties>;

// Metrics cpu.time (sum, state=idle), mem.used (gauge, no attributes) and
// an empty metric "none".
struct Batch {
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  Batch() {
    auto cpu = sm.Metrics().AppendEmpty();
    cpu.SetName("cpu.time");
    cpu.SetEmptySum().DataPoints().AppendEmpty().Attributes().PutStr("state", "idle");
    auto mem = sm.Metrics().AppendEmpty();
    mem.SetName("mem.used");
    mem.SetEmptyGauge().DataPoints().AppendEmpty();
    sm.Metrics().AppendEmpty().SetName("none");
  }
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

Props Decode(const std::string& yaml) {
  if (yaml.empty()) return std::nullopt;
  filterconfig::MetricMatchProperties p;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&p);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return p;
}

TEST(MetricSkipExpr, IncludeExcludeRules) {
  struct Case {
    std::string include;
    std::string exclude;
    std::string want;  // skip per metric, or the creation error
  };
  const std::vector<Case> cases = {
      {"", "", "none"},
      {"{match_type: strict, metric_names: [cpu.time]}", "", "011"},
      {"{match_type: regexp, metric_names: ['^(cpu|mem)\\.']}", "{match_type: strict, metric_names: [mem.used]}",
       "011"},
      {"", "{match_type: regexp, metric_names: [used]}", "010"},
      {"{match_type: strict, resource_attributes: [{key: host}]}", "", "none"},
      {"{match_type: expr, metric_names: [cpu.time]}", "", "none"},  // names are ignored under expr
      {"{match_type: expr, expressions: ['Label(\"state\") == \"idle\"', 'MetricName == \"mem.used\"']}", "", "001"},
      {"", "{match_type: expr, expressions: ['MetricType == \"Gauge\"']}", "010"},
      // A non-boolean result fails every metric with points; the empty one has none.
      {"", "{match_type: expr, expressions: ['1']}", "EE0"},
      {"{match_type: expr, expressions: ['MetricName ==']}", "", "compile"},
      {"{match_type: regexp, metric_names: ['(']}", "", "missing ): ("},
      {"{match_type: xyz, metric_names: [a]}", "", "unrecognized match_type: 'xyz', valid types are: [regexp strict]"},
      {"{match_type: strict, metric_names: [a]}", "{match_type: regexp, metric_names: ['(']}", "missing ): ("},
  };
  for (const auto& c : cases) {
    Result<filter::expr::BoolExprPtr<K>> e = NewSkipExpr(Decode(c.include), Decode(c.exclude));
    std::string got = !e.ok() ? e.error().Message() : *e == nullptr ? "none" : Batch().Skips(*e);
    if (c.want == "compile") {
      EXPECT_FALSE(e.ok()) << c.include;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.include << " / " << c.exclude;
  }
}

TEST(MetricSkipExpr, EvaluationErrorNamesTheMetric) {
  Result<filter::expr::BoolExprPtr<K>> e = NewSkipExpr(std::nullopt, Decode("{match_type: expr, expressions: ['1']}"));
  ASSERT_TRUE(e.ok());
  Batch b;
  auto tc = tsl::tslmetric::NewTransformContext(b.rm, b.sm, b.sm.Metrics().At(0));
  Result<bool> r = (*e)->Eval(Context::Background(), tc.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "filter returned non-boolean value type=int result=1 metric=cpu.time, attributes=map[state:idle]");
}

TEST(MetricSkipExpr, BridgeGateIsReadAtCreation) {
  const featuregate::Gate& gate = filtermatcher::MetricBridgeGate();
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), true));
  Result<filter::expr::BoolExprPtr<K>> e = NewSkipExpr(Decode("{match_type: strict, metric_names: [a]}"), std::nullopt);
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), false));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("filter.filtermetric.useTSLBridge is enabled"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::filtermetric
