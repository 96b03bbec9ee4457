/*
 * Runs the metric context's paths, enum symbols and prefixes against a small batch holding a
 * histogram, a gauge and a metric without data. Fixture owns the batch and one current record.
 * Path rows read a value, may write one and read again, and a row's setup can swap the record for
 * another metric first. The remaining tests parse statements or conditions directly and run them
 * on the fixture's record.
 */
#include "tsl/contexts/tslmetric/tslmetric.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslmetric {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// A histogram metric with one point and the metadata entry m=1; rows may
// move the record to a gauge or to a metric of no kind.
struct Fixture {
  using K = TransformContext;
  // The qualified call is needed: inside the struct the bare name finds this member, which would
  // call itself. Options stay at their defaults, so paths are accepted with or without a prefix.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslmetric::NewParser(std::move(f), s);
  }
  // Members initialise in declaration order and each handle below is taken from one above it, so
  // the batch has to stay first.
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric hist = sm.Metrics().AppendEmpty();
  tmetric::Metric gauge = sm.Metrics().AppendEmpty();
  tmetric::Metric none = sm.Metrics().AppendEmpty();
  tslmetric::Record rec;
  Fixture() {
    hist.SetName("latency");
    hist.SetEmptyHistogram().DataPoints().AppendEmpty().SetCount(4);
    // Delta reads back as 1 through aggregation_temporality, the value the temporality row
    // expects.
    hist.Histogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    hist.Metadata().PutInt("m", 1);
    gauge.SetEmptyGauge().DataPoints().AppendEmpty();
    rm.SetSchemaUrl("https://schema/r");
    // The record starts on the histogram, so a row with a null setup reads that metric.
    rec = NewTransformContext(rm, sm, hist);
  }
  K* Item() { return rec.get(); }
};

TEST(MetricContext, Paths) {
  // Assigning f.rec replaces the whole record while the batch stays the same, so the row then runs
  // on the gauge.
  auto on_gauge = [](Fixture& f) { f.rec = NewTransformContext(f.rm, f.sm, f.gauge); };
  auto on_none = [](Fixture& f) { f.rec = NewTransformContext(f.rm, f.sm, f.none); };
  // Each row gives a label, a path, an optional setup, the expected read, then optionally a value
  // to write and the expected result. Writing to type is accepted but changes nothing: it reads 3
  // before and after, whether given 1 or a text. For is_monotonic the metric kind matters: the
  // histogram row rejects a text with a type error, while a bool on the gauge is dropped and the
  // path still reads nil.
  std::vector<PathCase<Fixture>> cases = {
      {"name", "name", nullptr, Want::Value(Val::Str("latency")), Val::Str("x"), Want::Value(Val::Str("x"))},
      {"type is read-only", "type", nullptr, Want::Value(Val::Int(3)), Val::Int(1), Want::Value(Val::Int(3))},
      {"type takes a text", "type", nullptr, Want::Value(Val::Int(3)), Val::Str("x"), Want::Value(Val::Int(3))},
      {"temporality", "aggregation_temporality", nullptr, Want::Value(Val::Int(1)), Val::Int(7),
       Want::Value(Val::Int(7))},
      {"monotonic of a histogram", "is_monotonic", nullptr, Want::Value(Val()), Val::Str("true"),
       Want::Error("expects bool but got string")},
      {"monotonic on a gauge", "is_monotonic", on_gauge, Want::Value(Val()), Val::Bool(true), Want::Value(Val())},
      {"points emptied", "data_points", nullptr, Want::Value(Val::Record(nullptr, "tmetric.HistogramDataPointSlice")),
       Val(), Want{}},
      {"points of none", "data_points", on_none, Want::Value(Val()), Val::Int(1), Want::Value(Val())},
      {"metadata entry", "metadata[\"m\"]", nullptr, Want::Value(Val::Int(1)), Val::Str("z"),
       Want::Value(Val::Str("z"))},
      {"missing metadata entry", "metadata[\"q\"]", nullptr, Want::Value(Val()), Val::Int(2), Want::Value(Val::Int(2))},
      {"resource schema url", "resource.schema_url", nullptr, Want::Value(Val::Str("https://schema/r"))},
      {"unknown", "nam", nullptr,
       Want::BindError("segment \"nam\" from path \"nam\" is not a valid path nor a valid TSL keyword for the metric "
                       "context - review docs/components/statements.md#context-metric to see all valid paths")},
      {"key on name", "name[\"x\"]", nullptr, Want::BindError("name")},
  };
  ctxtest::RunPathCases(cases);
  // No value empties the points.
  Fixture f;
  // Given() returns the Val held by the shared pointer, here a default one, which is nil.
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>()), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto st = p->ParseStatement("set(data_points, Given())");
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE((*st)->Execute(Context::Background(), f.Item()).error);
  // The count is read from the batch's own metric, not through the record, so it proves the write
  // reached the underlying data.
  EXPECT_EQ(f.hist.Histogram().DataPoints().Len(), 0);
}

TEST(MetricContext, EnumsCompareWithThePaths) {
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  Fixture f;
  // Both sides are integers: type reads 3 for the histogram and the symbol resolves to the same
  // number, so the condition holds.
  for (const char* c :
       {"aggregation_temporality == AGGREGATION_TEMPORALITY_DELTA", "type == METRIC_DATA_TYPE_HISTOGRAM"}) {
    auto cond = p->ParseCondition(c);
    ASSERT_TRUE(cond.ok()) << cond.error().Message();
    Result<bool> m = (*cond)->Eval(Context::Background(), f.Item());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(*m) << c;
  }
  // An unknown symbol is rejected while parsing, before there is any record to evaluate.
  auto bad = p->ParseCondition("type == FLAG_NONE");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, FLAG_NONE, not found"), std::string::npos);
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  ctxtest::ExpectPathsBind<Fixture>(ctxmetric::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxmetric::kPaths, "metric.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
}

}  // namespace
}  // namespace quarnel::tsl::tslmetric
