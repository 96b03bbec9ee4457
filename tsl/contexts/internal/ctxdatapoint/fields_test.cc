/*
 * Exercises the data point field accessors through tables and single scenarios. Most tests build a
 * Points fixture, take a DataPoint of some kind from it, call GetField or SetField and compare the
 * printed value or the error text. The fixture's points are views into one batch, so a write
 * through a DataPoint is visible in the fixture's public members and in the next read. The last
 * two tests need no point: they cover name lookup and the enum symbols of this context and of the
 * metric context.
 */
#include "tsl/contexts/internal/ctxdatapoint/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxdatapoint/enums.h"
#include "tsl/contexts/internal/ctxmetric/enums.h"

namespace quarnel::tsl::ctxdatapoint {
namespace {

// None is a default DataPoint and Other a point made by Unsupported with a type name. Error texts
// tell them apart: `<nil>` for the first, `tlog.LogRecord` for the second.
enum class Kind { N, H, E, S, None, Other };

// One point of each kind in one batch: a number point holding 2.5, a
// histogram point (count 3, sum 1.5, buckets [1 2], bounds [0.5]), an
// exponential histogram point (scale 2, zero count 4, positive offset 1 and
// counts [7]) and a summary point (count 9, sum 3.5, one quantile).
class Points {
 public:
  // The four views are declared before batch_, so they start out default-constructed and are
  // assigned only in this body, when the batch already exists.
  Points() : batch_(tmetric::NewMetrics()) {
    // All four metrics go into this one list. Each view is taken before the next metric is
    // appended, so the fixture relies on views staying valid while the list grows.
    tmetric::MetricSlice ms = batch_.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    n = ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
    n.SetDoubleValue(2.5);
    // 1000 ns is one microsecond, which the Time row of the read table prints as 00:00:00.000001Z.
    n.SetTimestamp(tcommon::Timestamp(1000));
    h = ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
    h.SetCount(3);
    h.SetSum(1.5);
    h.BucketCounts().Append(1u, 2u);
    h.ExplicitBounds().Append(0.5);
    // Sum and the negative bucket set stay unset here on purpose of the read table, which expects
    // "0" and "[]" for them rather than `<nil>`.
    e = ms.AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
    e.SetScale(2);
    e.SetZeroCount(4);
    e.Positive().SetOffset(1);
    e.Positive().BucketCounts().Append(7u);
    s = ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
    s.SetCount(9);
    s.SetSum(3.5);
    s.QuantileValues().AppendEmpty().SetQuantile(0.5);
  }
  // The result refers to the fixture's own point, not to a copy, so what SetField writes through
  // it can be read back from the same fixture.
  DataPoint Of(Kind k) const {
    switch (k) {
      case Kind::N: return n;
      case Kind::H: return h;
      case Kind::E: return e;
      case Kind::S: return s;
      case Kind::None: return {};
      case Kind::Other: return DataPoint::Unsupported("tlog.LogRecord");
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return {};
  }
  // Public, so that tests can prepare a point and inspect it directly, without going through the
  // accessors under test.
  tmetric::NumberDataPoint n;
  tmetric::HistogramDataPoint h;
  tmetric::ExponentialHistogramDataPoint e;
  tmetric::SummaryDataPoint s;

 private:
  tmetric::Metrics batch_;
};

// Folds value and error into one text, so a single comparison checks both. An unexpected error
// shows its message in the failure output, and no row expects the "error: " prefix.
std::string Show(const Result<Val>& r) { return r.ok() ? r->String() : "error: " + r.error().Message(); }

// The table separates two empty results: `<nil>` where the kind does not serve the field, and a
// zero value where it does but nothing was set, such as Sum on the exponential histogram.
TEST(DataPointFieldsTest, ReadsEachKind) {
  struct Case {
    Field f;
    Kind k;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Field::TimeUnixNano, Kind::N, "1000"},
      {Field::Time, Kind::N, "1970-01-01T00:00:00.000001Z"},
      {Field::ValueDouble, Kind::N, "2.5"},
      {Field::ValueInt, Kind::N, "0"},  // holds a double
      {Field::ValueInt, Kind::H, "<nil>"},
      {Field::Count, Kind::N, "<nil>"},
      {Field::Count, Kind::H, "3"},
      {Field::Count, Kind::S, "9"},
      {Field::Sum, Kind::N, "<nil>"},
      {Field::Sum, Kind::E, "0"},
      {Field::Sum, Kind::S, "3.5"},
      {Field::BucketCounts, Kind::H, "[1 2]"},
      {Field::BucketCounts, Kind::E, "<nil>"},
      {Field::ExplicitBounds, Kind::H, "[0.5]"},
      {Field::Scale, Kind::E, "2"},
      {Field::ZeroCount, Kind::E, "4"},
      {Field::PositiveOffset, Kind::E, "1"},
      {Field::PositiveBucketCounts, Kind::E, "[7]"},
      {Field::NegativeBucketCounts, Kind::E, "[]"},
      {Field::Positive, Kind::E, "tmetric.ExponentialHistogramDataPointBuckets"},
      {Field::Positive, Kind::H, "<nil>"},
      {Field::Exemplars, Kind::H, "tmetric.ExemplarSlice"},
      {Field::Exemplars, Kind::S, "<nil>"},
      {Field::QuantileValues, Kind::S, "tmetric.SummaryDataPointValueAtQuantileSlice"},
      {Field::QuantileValues, Kind::N, "<nil>"},
      {Field::Flags, Kind::None, "<nil>"},
      {Field::Time, Kind::Other, "<nil>"},
  };
  // One fixture serves all rows because reading leaves the points unchanged.
  Points pts;
  for (const Case& c : cases) {
    // Enum classes have no stream output, hence the casts. A failure marked "4 on 1" means
    // ValueDouble on Kind::H, counting both enums from 0.
    EXPECT_EQ(Show(GetField(c.f, pts.Of(c.k))), c.want) << static_cast<int>(c.f) << " on " << static_cast<int>(c.k);
  }
}

// Pairs of rows pin the order of the checks. On a histogram, value_double given an int reports the
// wrong value type, and only a float gets as far as the kind error.
TEST(DataPointFieldsTest, WritesCheckValueAndKindInTheRowsOrder) {
  struct Case {
    std::string name;
    Field f;
    Kind k;
    Val v;
    std::string err;   // empty: the write succeeds
    std::string read;  // the field read back after the write
  };
  // The narrowing rows can be worked out by hand: 4294967297 is 2^32 + 1, so its low 32 bits leave
  // 1 in the flags, and 2147483648 is 2^31, which wraps to -2147483648 as an int32. In failing
  // rows the read column holds the fixture's starting value, which proves that nothing was
  // written. value_int reads 0 there because the number point holds the double 2.5.
  const std::vector<Case> cases = {
      {"int over a double", Field::ValueInt, Kind::N, Val::Int(7), "", "7"},
      {"value_double takes no int", Field::ValueDouble, Kind::N, Val::Int(3), "expects float64 but got int64", "2.5"},
      {"value first on a histogram", Field::ValueDouble, Kind::H, Val::Int(3), "expects float64 but got int64",
       "<nil>"},
      {"value_double on a histogram", Field::ValueDouble, Kind::H, Val::Float(3),
       "expects tmetric.NumberDataPoint but got tmetric.HistogramDataPoint", "<nil>"},
      {"value_int of nil", Field::ValueInt, Kind::N, Val(), "setting a value to nil is not supported", "0"},
      {"value_int without a point", Field::ValueInt, Kind::None, Val::Int(1), "setting a value to nil is not supported",
       "<nil>"},
      {"flags keep the low 32 bits", Field::Flags, Kind::S, Val::Int(4294967297), "", "1"},
      {"flags of a float", Field::Flags, Kind::S, Val::Float(1), "expects int64 but got float64", "0"},
      {"flags on no supported kind", Field::Flags, Kind::Other, Val::Int(1),
       "unsupported data point type: tlog.LogRecord", "<nil>"},
      {"time on no point", Field::Time, Kind::None, Val::OfTime(Time::FromUnixNano(5)),
       "unsupported data point type: <nil>", "<nil>"},
      {"scale wraps to int32", Field::Scale, Kind::E, Val::Int(2147483648), "", "-2147483648"},
      {"scale on a summary", Field::Scale, Kind::S, Val::Int(1),
       "expects tmetric.ExponentialHistogramDataPoint but got tmetric.SummaryDataPoint", "<nil>"},
      {"count of -1 reads back -1", Field::Count, Kind::H, Val::Int(-1), "", "-1"},
      {"count on a number point", Field::Count, Kind::N, Val::Int(1),
       "unsupported data point type: "
       "tmetric.NumberDataPoint",
       "<nil>"},
      {"sum on a number point", Field::Sum, Kind::N, Val::Float(1),
       "unsupported data point type: "
       "tmetric.NumberDataPoint",
       "<nil>"},
      {"sum of an int", Field::Sum, Kind::S, Val::Int(1), "expects float64 but got int64", "3.5"},
      {"negative offset", Field::NegativeOffset, Kind::E, Val::Int(-3), "", "-3"},
      {"zero_count of -1", Field::ZeroCount, Kind::E, Val::Int(-1), "", "-1"},
      {"negative unix nanos round-trip", Field::StartTimeUnixNano, Kind::S, Val::Int(-5), "", "-5"},
      {"time of an int", Field::Time, Kind::N, Val::Int(5), "expects time but got int64",
       "1970-01-01T00:00:00.000001Z"},
      {"exemplars on a summary", Field::Exemplars, Kind::S, Val(),
       "unsupported data point type: "
       "tmetric.SummaryDataPoint",
       "<nil>"},
      {"quantiles of a text", Field::QuantileValues, Kind::S, Val::Str("x"),
       "expects tmetric.SummaryDataPointValueAtQuantileSlice but got string",
       "tmetric.SummaryDataPointValueAtQuantileSlice"},
      {"positive of an int", Field::Positive, Kind::E, Val::Int(1),
       "expects tmetric.ExponentialHistogramDataPointBuckets but got int64",
       "tmetric.ExponentialHistogramDataPointBuckets"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, because a successful write would otherwise change what later
    // rows read.
    Points pts;
    DataPoint dp = pts.Of(c.k);
    Error err = SetField(c.f, dp, c.v);
    // An Error tests true when it holds a failure, so success is compared as the empty text.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_EQ(Show(GetField(c.f, dp)), c.read) << c.name;
  }
}

TEST(DataPointFieldsTest, HistogramSumIsMarkedPresent) {
  Points pts;
  // The fixture has already set a sum. Without removing it, HasSum would be true before the write
  // and the test would prove nothing.
  pts.h.RemoveSum();
  // ASSERT_FALSE on an Error asserts success; the same form is used in the tests below.
  ASSERT_FALSE(SetField(Field::Sum, pts.h, Val::Float(8)));
  EXPECT_TRUE(pts.h.HasSum());
  EXPECT_EQ(pts.h.Sum(), 8);
}

TEST(DataPointFieldsTest, ListsAndBucketSetsCopyFromAnotherPoint) {
  Points pts;
  Points other;
  // Source and target differ both in point and in side, negative to positive, so the values found
  // afterwards can only come from the copy.
  other.e.Negative().SetOffset(9);
  other.e.Negative().BucketCounts().Append(5u, 6u);
  other.n.Exemplars().AppendEmpty().SetIntValue(11);

  Result<Val> neg = GetField(Field::Negative, other.e);
  ASSERT_TRUE(neg.ok());
  // The target held offset 1 and counts [7]. Finding 9 and [5 6] afterwards shows that the write
  // replaces the set instead of appending to it.
  ASSERT_FALSE(SetField(Field::Positive, pts.e, *neg));
  EXPECT_EQ(pts.e.Positive().Offset(), 9);
  EXPECT_EQ(pts.e.Positive().BucketCounts().AsRaw(), (std::vector<uint64_t>{5, 6}));

  Result<Val> ex = GetField(Field::Exemplars, other.n);
  ASSERT_TRUE(ex.ok());
  // The exemplars of a number point go into a histogram point: the list type is the same for both
  // kinds.
  ASSERT_FALSE(SetField(Field::Exemplars, pts.h, *ex));
  ASSERT_EQ(pts.h.Exemplars().Len(), 1);
  EXPECT_EQ(pts.h.Exemplars().At(0).IntValue(), 11);
  // The copy is deep: the source changes alone.
  other.n.Exemplars().At(0).SetIntValue(12);
  EXPECT_EQ(pts.h.Exemplars().At(0).IntValue(), 11);

  // For the two list fields nil is a valid value that empties the list, unlike value_int, where
  // nil is an error. The quantile list had one entry before.
  ASSERT_FALSE(SetField(Field::Exemplars, pts.h, Val()));
  EXPECT_EQ(pts.h.Exemplars().Len(), 0);
  ASSERT_FALSE(SetField(Field::QuantileValues, pts.s, Val()));
  EXPECT_EQ(pts.s.QuantileValues().Len(), 0);
}

TEST(DataPointFieldsTest, ReadListsAreCopiesAndViewsAreLive) {
  Points pts;
  Result<Val> counts = GetField(Field::BucketCounts, pts.h);
  ASSERT_TRUE(counts.ok());
  // Changes the point after the read. The value taken earlier must still print [1 2], not [40 2].
  pts.h.BucketCounts().SetAt(0, 40);
  EXPECT_EQ(counts->String(), "[1 2]");

  // The bucket set, exemplars and quantiles are the point's own records.
  Result<Val> pos = GetField(Field::Positive, pts.e);
  ASSERT_TRUE(pos.ok());
  // Compares record pointers, not contents, since an equal copy would pass a comparison of
  // contents.
  EXPECT_EQ(pos->RecordOrig(), pts.e.Positive().GetOrig());
  Result<Val> ex = GetField(Field::Exemplars, pts.n);
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex->RecordOrig(), pts.n.Exemplars().GetOrig());
}

// The typed list getters must fail with the same texts as the setters of their fields, including
// the nil text for a default DataPoint.
TEST(DataPointFieldsTest, KindErrorsOfTheTypedLists) {
  Points pts;
  Result<tcommon::UInt64Slice> l = BucketCountsList(Field::BucketCounts, pts.n);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "expects tmetric.HistogramDataPoint but got tmetric.NumberDataPoint");
  l = BucketCountsList(Field::NegativeBucketCounts, DataPoint());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "setting a value to nil is not supported");
  Result<tcommon::Float64Slice> b = ExplicitBoundsList(pts.e);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "expects tmetric.HistogramDataPoint but got tmetric.ExponentialHistogramDataPoint");
  // The one accepted case, showing that the positive counts are served by the exponential
  // histogram point.
  ASSERT_TRUE(BucketCountsList(Field::PositiveBucketCounts, pts.e).ok());
}

TEST(DataPointFieldsTest, NamesAndBucketSubPaths) {
  EXPECT_EQ(FieldByName("value_int"), Field::ValueInt);
  EXPECT_EQ(FieldByName("positive"), Field::Positive);
  // `offset` is a name only below a bucket set, so it is found by BucketSubField and not as a
  // first section.
  EXPECT_EQ(FieldByName("offset"), std::nullopt);
  // Lookup is case-sensitive.
  EXPECT_EQ(FieldByName("Value_int"), std::nullopt);
  EXPECT_EQ(BucketSubField(Field::Negative, "offset"), Field::NegativeOffset);
  EXPECT_EQ(BucketSubField(Field::Positive, "bucket_counts"), Field::PositiveBucketCounts);
  EXPECT_EQ(BucketSubField(Field::Positive, "counts"), std::nullopt);
}

// Runs the same symbols through both parsers. The flag symbols are known to the data point context
// alone, while the metric type and temporality symbols resolve in both.
TEST(MetricEnumsTest, Symbols) {
  struct Case {
    const char* symbol;  // null: no symbol
    bool datapoint;      // the data point context's table, else the metric's
    std::string want;
  };
  const std::vector<Case> cases = {
      {"AGGREGATION_TEMPORALITY_CUMULATIVE", false, "2"},
      {"METRIC_DATA_TYPE_SUMMARY", false, "5"},
      {"METRIC_DATA_TYPE_NONE", false, "0"},
      {"FLAG_NO_RECORDED_VALUE", false, "enum symbol, FLAG_NO_RECORDED_VALUE, not found"},
      {"FLAG_NO_RECORDED_VALUE", true, "1"},
      {"FLAG_NONE", true, "0"},
      {"METRIC_DATA_TYPE_SUMMARY", true, "5"},
      {"AGGREGATION_TEMPORALITY_CUMULATIVE", true, "2"},
      {"AGGREGATION_TEMPORALITY_DELTA", true, "1"},
      {"METRIC_DATA_TYPE_EXPONENTIAL_HISTOGRAM", true, "4"},
      {"metric_data_type_sum", true, "enum symbol, metric_data_type_sum, not found"},
      {nullptr, false, "enum symbol not provided"},
      {nullptr, true, "enum symbol not provided"},
  };
  for (const Case& c : cases) {
    // ParseEnum takes a pointer, so the text needs a named string that lives through the call. For
    // a null symbol, s is empty and serves only the failure message; the parser gets nullptr.
    std::string s = c.symbol ? c.symbol : "";
    Result<int64_t> r = c.datapoint ? ParseEnum(c.symbol ? &s : nullptr)
                                    : ctxmetric::ParseEnum(c.symbol ? &s : nullptr);
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().Message(), c.want) << s;
  }
  // The two extra symbols are FLAG_NONE and FLAG_NO_RECORDED_VALUE. A symbol added to only one of
  // the tables breaks this count.
  EXPECT_EQ(Symbols().size(), ctxmetric::Symbols().size() + 2);
}

}  // namespace
}  // namespace quarnel::tsl::ctxdatapoint
