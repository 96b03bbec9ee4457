/*
 * Checks field reads, writes and name lookup against a small batch holding one metric of each
 * kind. The table test writes a value, compares the error text and then reads the field back, so
 * each row covers both the outcome and the state left behind. The other tests cover replacing
 * point lists and the exact matching of names. Metrics builds the batch afresh for each object,
 * which keeps the cases independent.
 */
#include "tsl/contexts/internal/ctxmetric/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdata/tmetric/metrics.h"

namespace quarnel::tsl::ctxmetric {
namespace {

// One metric per kind, each with two points; the sum is cumulative and
// monotonic, the histogram delta.
class Metrics {
 public:
  Metrics() : batch_(tmetric::NewMetrics()) {
    tmetric::MetricSlice ms = batch_.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    // Appends six metrics, "m0" to "m5", so that the index equals the kind number. Index 0 is
    // given no data below and stays a metric of no kind.
    for (int i = 0; i < 6; ++i) ms.AppendEmpty().SetName("m" + std::to_string(i));
    // A single point here against two in the sum: the replacement test relies on the lengths being
    // different.
    ms.At(1).SetEmptyGauge().DataPoints().AppendEmpty();
    tmetric::Sum sum = ms.At(2).SetEmptySum();
    sum.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    sum.SetIsMonotonic(true);
    sum.DataPoints().AppendEmpty().SetIntValue(1);
    sum.DataPoints().AppendEmpty().SetIntValue(2);
    tmetric::Histogram h = ms.At(3).SetEmptyHistogram();
    h.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    h.DataPoints().AppendEmpty().SetCount(5);
    ms.At(4).SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
    ms.At(5).SetEmptySummary().DataPoints().AppendEmpty();
    metrics_ = ms;
  }
  // By kind number: 0 none, 1 gauge, 2 sum, 3 histogram, 4 exponential, 5 summary.
  tmetric::Metric Of(int kind) const { return metrics_.At(kind); }

 private:
  tmetric::Metrics batch_;
  tmetric::MetricSlice metrics_;
};

// Text form for comparison; an empty value shows as "<nil>", which differs from the empty string
// of an unset unit.
std::string Show(const Val& v) { return v.String(); }

// Covers the order of checks: a text written to a gauge's temporality is a type error, while an
// int there is accepted and does nothing.
TEST(MetricFieldsTest, Table) {
  struct Case {
    std::string name;
    Field f;
    int kind;
    Val v;
    std::string err;   // empty: the write succeeds
    std::string read;  // read back after the write
  };
  const std::vector<Case> cases = {
      {"name", Field::Name, 1, Val::Str("x"), "", "x"},
      {"name of an int", Field::Name, 1, Val::Int(1), "expects string but got int64", "m1"},
      {"unit of nil", Field::Unit, 1, Val(), "setting a value to nil is not supported", ""},
      {"type is read-only", Field::Type, 3, Val::Int(1), "", "3"},
      {"type takes a text without error", Field::Type, 5, Val::Str("x"), "", "5"},
      {"type of none", Field::Type, 0, Val(), "", "0"},
      {"temporality 7 on a sum", Field::AggregationTemporality, 2, Val::Int(7), "", "7"},
      {"temporality keeps the low 32 bits", Field::AggregationTemporality, 3, Val::Int(4294967295), "", "-1"},
      {"temporality on a gauge does nothing", Field::AggregationTemporality, 1, Val::Int(2), "", "<nil>"},
      {"temporality of a text on a gauge", Field::AggregationTemporality, 1, Val::Str("x"),
       "expects int64 but got string", "<nil>"},
      {"monotonic on a gauge does nothing", Field::IsMonotonic, 1, Val::Bool(true), "", "<nil>"},
      {"monotonic of a text on a gauge", Field::IsMonotonic, 1, Val::Str("true"), "expects bool but got string",
       "<nil>"},
      {"monotonic of a text on a sum", Field::IsMonotonic, 2, Val::Str("true"), "expects bool but got string", "true"},
      {"monotonic false on a sum", Field::IsMonotonic, 2, Val::Bool(false), "", "false"},
      {"points of none read nothing", Field::DataPoints, 0, Val::Str("anything"), "", "<nil>"},
      {"points of a summary", Field::DataPoints, 5, Val::Int(1), "expects tmetric.SummaryDataPointSlice but got int64",
       "tmetric.SummaryDataPointSlice"},
  };
  for (const Case& c : cases) {
    // A new batch per row, so a write in one row cannot show up in another.
    Metrics ms;
    Error err = SetField(c.f, ms.Of(c.kind), c.v);
    // An Error is true when it holds a failure; success is compared as the empty string.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    // Fetches the metric again through Of, so the value read shows that the write reached the
    // batch and not just a temporary handle.
    EXPECT_EQ(Show(GetField(c.f, ms.Of(c.kind))), c.read) << c.name;
  }
}

TEST(MetricFieldsTest, DataPointsAreReplacedOnlyByTheirOwnListType) {
  Metrics ms;
  Metrics other;
  tmetric::Metric sum = ms.Of(2);
  // Source lists come from a second batch, so they are never the list being written.
  Val hist = GetField(Field::DataPoints, other.Of(3));
  EXPECT_EQ(SetField(Field::DataPoints, sum, hist).Message(),
            "expects tmetric.NumberDataPointSlice but got tmetric.HistogramDataPointSlice");
  // Still two points: the type is checked before the old list is touched.
  EXPECT_EQ(sum.Sum().DataPoints().Len(), 2);

  Val gauge_points = GetField(Field::DataPoints, other.Of(1));
  ASSERT_FALSE(SetField(Field::DataPoints, sum, gauge_points));
  // One point and not three: the list is replaced, not appended to.
  EXPECT_EQ(sum.Sum().DataPoints().Len(), 1);

  // Nil empties a point list, unlike the text fields, where it is an error. The metric stays a
  // sum.
  ASSERT_FALSE(SetField(Field::DataPoints, sum, Val()));
  EXPECT_EQ(sum.Sum().DataPoints().Len(), 0);
  EXPECT_EQ(sum.Type(), tmetric::MetricTypeSum);

  // The read is the metric's own list.
  Val live = GetField(Field::DataPoints, ms.Of(3));
  // Compares the underlying pointers; equal contents in a copied list would not pass.
  EXPECT_EQ(live.RecordOrig(), ms.Of(3).Histogram().DataPoints().GetOrig());
}

TEST(MetricFieldsTest, Names) {
  EXPECT_EQ(FieldByName("aggregation_temporality"), Field::AggregationTemporality);
  EXPECT_EQ(FieldByName("data_points"), Field::DataPoints);
  // Not a Field: PathGetSetter handles `metadata` as a map path before it asks FieldByName.
  EXPECT_EQ(FieldByName("metadata"), std::nullopt);
  EXPECT_EQ(FieldByName("Name"), std::nullopt);
}

}  // namespace
}  // namespace quarnel::tsl::ctxmetric
