#include "tsl/contexts/tslmetric/tslmetric.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/contexts/internal/logging/metrics.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslmetric {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// A histogram metric with one point and the metadata entry m=1; rows may
// move the record to a gauge or to a metric of no kind.
struct Fixture {
  using K = TransformContext;
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslmetric::NewParser(std::move(f), s);
  }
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
    hist.Histogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    hist.Metadata().PutInt("m", 1);
    gauge.SetEmptyGauge().DataPoints().AppendEmpty();
    rm.SetSchemaUrl("https://schema/r");
    rec = NewTransformContext(rm, sm, hist);
  }
  K* Record() { return rec.get(); }
};

TEST(MetricContext, Paths) {
  auto on_gauge = [](Fixture& f) { f.rec = NewTransformContext(f.rm, f.sm, f.gauge); };
  auto on_none = [](Fixture& f) { f.rec = NewTransformContext(f.rm, f.sm, f.none); };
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
                       "context - review https://quarnel.dev/docs/tsl/contexts/metric to see all valid paths")},
      {"key on name", "name[\"x\"]", nullptr, Want::BindError("name")},
  };
  ctxtest::RunPathCases(cases);
  // No value empties the points.
  Fixture f;
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>()), ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto st = p->ParseStatement("set(data_points, Given())");
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE((*st)->Execute(Context::Background(), f.Record()).error);
  EXPECT_EQ(f.hist.Histogram().DataPoints().Len(), 0);
}

TEST(MetricContext, EnumsCompareWithThePaths) {
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  Fixture f;
  for (const char* c :
       {"aggregation_temporality == AGGREGATION_TEMPORALITY_DELTA", "type == METRIC_DATA_TYPE_HISTOGRAM"}) {
    auto cond = p->ParseCondition(c);
    ASSERT_TRUE(cond.ok()) << cond.error().Message();
    Result<bool> m = (*cond)->Eval(Context::Background(), f.Record());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(*m) << c;
  }
  auto bad = p->ParseCondition("type == FLAG_NONE");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("enum symbol, FLAG_NONE, not found"), std::string::npos);
}

// One golden line per metric record kind.
TEST(MetricRendering, Golden) {
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::MetricSlice ms = batch.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  tmetric::Metric empty = ms.AppendEmpty();
  empty.SetName("e");
  tmetric::HistogramDataPoint h = ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  h.SetCount(3);
  h.BucketCounts().Append(1u, 2u);
  h.ExplicitBounds().Append(0.5);
  h.SetMin(0.25);
  tmetric::ExponentialHistogramDataPoint e = ms.AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  e.SetScale(-1);
  e.Positive().SetOffset(2);
  e.Positive().BucketCounts().Append(9u);
  e.SetZeroThreshold(0.5);
  tmetric::SummaryDataPoint s = ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  tmetric::SummaryDataPointValueAtQuantile q = s.QuantileValues().AppendEmpty();
  q.SetQuantile(0.9);
  q.SetValue(12);
  tmetric::NumberDataPoint n = ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  tmetric::Exemplar ex = n.Exemplars().AppendEmpty();
  ex.SetDoubleValue(1.5);
  ex.SetTimestamp(tcommon::Timestamp(7));
  ex.FilteredAttributes().PutStr("a", "b");

  tmetric::NumberDataPoint bare = ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();

  struct Case {
    std::string name;
    logging::Rendered got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty metric", logging::ToJson(logging::Metric(empty)),
       R"({"description":"","name":"e","unit":"","type":"Empty","metadata":{}})"},
      {"histogram point", logging::ToJson(logging::HistogramDataPoint(h)),
       R"({"attributes":{},"bucket_counts":[1,2],"count":3,"exemplars":[],"explicit_bounds":[0.5],"flags":0,)"
       R"("max":0,"min":0.25,"start_time_unix_nano":0,"sum":0,"time_unix_nano":0})"},
      {"exponential histogram point", logging::ToJson(logging::ExponentialHistogramDataPoint(e)),
       R"({"attributes":{},"count":0,"exemplars":[],"flags":0,"max":0,"min":0,)"
       R"("negative":{"bucket_counts":[],"offset":0},"positive":{"bucket_counts":[9],"offset":2},"scale":-1,)"
       R"("start_time_unix_nano":0,"sum":0,"time_unix_nano":0,"zero_count":0,"zero_threshold":0.5})"},
      {"summary point", logging::ToJson(logging::SummaryDataPoint(s)),
       R"({"attributes":{},"count":0,"flags":0,"start_time_unix_nano":0,"sum":0,"time_unix_nano":0,)"
       R"("quantile_values":[{"value":12,"quantile":0.9}]})"},
      {"number point without a value", logging::ToJson(logging::NumberDataPoint(bare)),
       R"({"attributes":{},"exemplars":[],"flags":0,"start_time_unix_nano":0,"time_unix_nano":0})"},
      {"exemplar", logging::ToJson(logging::Exemplar(ex)),
       R"({"filtered_attributes":{"a":"b"},"span_id":"0000000000000000","time_unix_nano":7,)"
       R"("trace_id":"00000000000000000000000000000000","value_double":1.5})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.error) << c.name;
    EXPECT_EQ(c.got.json, c.want) << c.name;
  }
  EXPECT_EQ(logging::TemporalityName(3), "");
  EXPECT_EQ(logging::MetricTypeName(6), "");
}

}  // namespace
}  // namespace quarnel::tsl::tslmetric
