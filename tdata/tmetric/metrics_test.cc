/*
 * Tests a metrics batch through its views: the two counters, the kind a metric holds, moves and
 * copies, read-only access and sorting, plus the enum texts. The MetricsTest cases run once with
 * pooling off and once with it on, and they build their data below NewScope. Where a batch is
 * marked read-only, the tests expect a refused write to leave the data as it was. The enum tests
 * take no parameter and stand apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "tdata/internal/test_support.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetric {
namespace {

using tdata::kSharedAccess;

class MetricsTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a fixture member this is set up before the test body creates any record and outlives the
  // body's locals.
  tdata::ScopedPooling pooling_{GetParam()};

  // Each call appends a new resource entry, so two calls on one batch give two separate lists of
  // metrics.
  static MetricSlice NewScope(const Metrics& batch) {
    return batch.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  }
  // Joins the names in list order without a separator, so a metric with an empty name leaves no
  // trace in the result.
  static std::string Names(const MetricSlice& s) {
    std::string out;
    for (auto [i, m] : s.All()) out += m.Name();
    return out;
  }
};

TEST_P(MetricsTest, CountsOverEveryKind) {
  Metrics b = NewMetrics();
  EXPECT_EQ(b.MetricCount(), 0);
  EXPECT_EQ(b.DataPointCount(), 0);

  MetricSlice ms = NewScope(b);
  Gauge g = ms.AppendEmpty().SetEmptyGauge();
  for (int i = 0; i < 2; ++i) g.DataPoints().AppendEmpty();
  Sum s = ms.AppendEmpty().SetEmptySum();
  for (int i = 0; i < 3; ++i) s.DataPoints().AppendEmpty();
  ms.AppendEmpty();  // kind Empty: a metric, no points
  // Three metrics, one of them without a kind; the points are 2 + 3 + 0 = 5.
  EXPECT_EQ(b.MetricCount(), 3);
  EXPECT_EQ(b.DataPointCount(), 5);

  // The other kinds, in a second resource entry; a point without a recorded
  // value counts like any other.
  MetricSlice more = NewScope(b);
  more.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty().SetFlags(
      DataPointFlags().WithNoRecordedValue(true));
  ExponentialHistogram eh = more.AppendEmpty().SetEmptyExponentialHistogram();
  for (int i = 0; i < 4; ++i) eh.DataPoints().AppendEmpty();
  more.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  // Three more metrics make 6, and their points bring the total to 5 + 1 + 4 + 1 = 11.
  EXPECT_EQ(b.MetricCount(), 6);
  EXPECT_EQ(b.DataPointCount(), 11);

  // Deprecated scope entries are not counted.
  // Heap records written into the tree directly: its teardown must visit them.
  b.GetState()->GetArena().NoteHeapBlocks();
  auto& deprecated = b.ResourceMetrics().At(0).GetOrig()->DeprecatedScopeMetrics;
  // One deprecated scope with one metric: a counter that visited it would return 7 instead of 6.
  deprecated.emplace_back(tdata::NewScopeMetrics());
  deprecated.back()->Metrics.emplace_back(tdata::NewMetric());
  EXPECT_EQ(b.MetricCount(), 6);
}

TEST_P(MetricsTest, KindOneOf) {
  Metrics b = NewMetrics();
  MetricSlice ms = NewScope(b);
  Metric m = ms.AppendEmpty();
  EXPECT_EQ(m.Type(), MetricTypeEmpty);
  EXPECT_EQ(m.Gauge().GetOrig(), nullptr);

  Gauge g = m.SetEmptyGauge();
  g.DataPoints().AppendEmpty().SetIntValue(1);
  g.DataPoints().AppendEmpty().SetIntValue(2);
  EXPECT_EQ(m.Type(), MetricTypeGauge);
  EXPECT_EQ(m.Gauge().GetOrig(), g.GetOrig());
  // Accessors of the other kinds give invalid views.
  EXPECT_EQ(m.Sum().GetOrig(), nullptr);
  EXPECT_EQ(m.Sum().GetState(), nullptr);
  EXPECT_EQ(m.Summary().GetOrig(), nullptr);
  EXPECT_EQ(b.DataPointCount(), 2);

  // Setting another kind replaces the gauge, so its two points drop out of the count. The view g
  // is not used again after this.
  Sum s = m.SetEmptySum();
  EXPECT_EQ(m.Type(), MetricTypeSum);
  EXPECT_EQ(m.Gauge().GetOrig(), nullptr);
  EXPECT_EQ(b.DataPointCount(), 0);
  s.DataPoints().AppendEmpty();
  Sum again = m.SetEmptySum();  // always a fresh, empty record
  EXPECT_EQ(again.DataPoints().Len(), 0);
  EXPECT_EQ(b.DataPointCount(), 0);

  // Each setter is a lambda without captures, so it converts to a plain function pointer; the
  // comma expression sets the kind and then returns the metric. Gauge comes last because the check
  // after MarkReadOnly expects that kind.
  const std::pair<MetricType, Metric (*)(Metric)> kinds[] = {
      {MetricTypeHistogram, [](Metric x) { return x.SetEmptyHistogram(), x; }},
      {MetricTypeExponentialHistogram, [](Metric x) { return x.SetEmptyExponentialHistogram(), x; }},
      {MetricTypeSummary, [](Metric x) { return x.SetEmptySummary(), x; }},
      {MetricTypeGauge, [](Metric x) { return x.SetEmptyGauge(), x; }},
  };
  for (auto [type, set] : kinds) EXPECT_EQ(set(m).Type(), type) << String(type);

  b.MarkReadOnly();
  EXPECT_MISUSE(m.SetEmptySum(), kSharedAccess);
  EXPECT_EQ(m.Type(), MetricTypeGauge);
}

TEST_P(MetricsTest, MetricMoveAndCopy) {
  Metrics b = NewMetrics();
  MetricSlice ms = NewScope(b);
  Metric src = ms.AppendEmpty(), dst = ms.AppendEmpty();
  src.SetName("requests");
  src.SetDescription("d");
  src.SetUnit("1");
  src.Metadata().PutStr("k", "v");
  Sum s = src.SetEmptySum();
  s.SetAggregationTemporality(AggregationTemporalityCumulative);
  s.SetIsMonotonic(true);
  s.DataPoints().AppendEmpty().SetDoubleValue(1.5);

  // The destination already holds a sum with one point, so the copy has to replace content and not
  // just fill an empty metric.
  Sum before = dst.SetEmptySum();
  before.DataPoints().AppendEmpty();
  src.CopyTo(dst);
  EXPECT_NE(dst.Sum().GetOrig(), before.GetOrig());  // a new kind record even for the same kind
  EXPECT_EQ(dst.Sum().DataPoints().At(0).DoubleValue(), 1.5);
  EXPECT_TRUE(dst.Sum().IsMonotonic());
  EXPECT_EQ(dst.Sum().AggregationTemporality(), AggregationTemporalityCumulative);
  EXPECT_EQ(dst.Metadata().Get("k").first.Str(), "v");
  dst.Sum().DataPoints().At(0).SetDoubleValue(9);
  EXPECT_EQ(src.Sum().DataPoints().At(0).DoubleValue(), 1.5);  // deep copy
  // A self-copy must not clear the metric before reading it; the one point has to survive.
  src.CopyTo(src);
  EXPECT_EQ(src.Sum().DataPoints().Len(), 1);

  auto standalone = NewMetric();
  src.MoveTo(*standalone);
  EXPECT_EQ(src.Type(), MetricTypeEmpty);
  EXPECT_EQ(src.Name(), "");
  EXPECT_EQ(src.Metadata().Len(), 0);
  EXPECT_EQ(standalone->Name(), "requests");
  EXPECT_EQ(standalone->Unit(), "1");
  EXPECT_EQ(standalone->Sum().DataPoints().At(0).DoubleValue(), 1.5);
  // AppendEmpty adds the third metric first, and the move then fills it. The emptied src stays in
  // the list at index 0 with an empty name.
  standalone->MoveTo(ms.AppendEmpty());
  EXPECT_EQ(Names(ms), "requestsrequests");  // src emptied, dst copied, third moved in
  EXPECT_EQ(ms.At(2).Type(), MetricTypeSum);
  EXPECT_EQ(standalone->Type(), MetricTypeEmpty);
}

TEST_P(MetricsTest, ReadOnlyBatch) {
  Metrics b = NewMetrics();
  Metric m = NewScope(b).AppendEmpty();
  m.SetName("n");
  m.SetEmptyGauge().DataPoints().AppendEmpty();
  b.MarkReadOnly();
  EXPECT_TRUE(b.IsReadOnly());
  // The view was taken before the batch was marked, yet it is refused too, because views share the
  // batch's State.
  EXPECT_MISUSE(m.SetName("x"), kSharedAccess);
  EXPECT_MISUSE(m.Gauge().DataPoints().AppendEmpty(), kSharedAccess);
  EXPECT_EQ(m.Name(), "n");
  EXPECT_EQ(b.MetricCount(), 1);
  EXPECT_EQ(b.DataPointCount(), 1);
  Metrics out = NewMetrics();
  b.CopyTo(out);
  EXPECT_EQ(out.DataPointCount(), 1);
  // MoveTo checks the source before it touches either record, so the refused call leaves the
  // entries of both batches in place.
  EXPECT_MISUSE(b.MoveTo(out), kSharedAccess);
  EXPECT_EQ(b.MetricCount(), 1);
}

TEST_P(MetricsTest, BatchMoveTo) {
  Metrics a = NewMetrics(), b = NewMetrics();
  NewScope(a).AppendEmpty().SetName("a");
  NewScope(b).AppendEmpty().SetName("b");
  // Without the early return for equal records, the move would release the batch's own entries and
  // the count would be 0.
  a.MoveTo(a);
  EXPECT_EQ(a.MetricCount(), 1);
  a.MoveTo(b);
  EXPECT_EQ(a.ResourceMetrics().Len(), 0);
  EXPECT_EQ(a.GetOrig()->ResourceMetrics.capacity(), 0u);
  // The moved entry replaces the one b had; appending would give 2.
  ASSERT_EQ(b.MetricCount(), 1);
  EXPECT_EQ(b.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name(), "a");
}

TEST_P(MetricsTest, SortKeepsEqualElementsInOrder) {
  Metrics b = NewMetrics();
  MetricSlice ms = NewScope(b);
  for (const char* n : {"c", "a", "b"}) ms.AppendEmpty().SetName(n);
  Metric first = ms.At(0);
  // A comparison that is never true makes all elements equal, so a stable sort must keep "cab".
  ms.Sort([](Metric, Metric) { return false; });
  EXPECT_EQ(Names(ms), "cab");
  ms.Sort([](Metric x, Metric y) { return x.Name() < y.Name(); });
  EXPECT_EQ(Names(ms), "abc");
  // Sorting changes the order of the records, not their content: "c" went from index 0 to index 2,
  // and a write through the old view shows up there.
  EXPECT_EQ(first.Name(), "c");  // views follow their records
  first.SetName("z");
  EXPECT_EQ(ms.At(2).Name(), "z");
}

// Bool() supplies false and true, which the name generator turns into the suffixes Off and On.
INSTANTIATE_TEST_SUITE_P(Pooling, MetricsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Numbers just outside the named range, such as 6 and -1 for the kinds, must give an empty text.
TEST(MetricEnumsTest, Strings) {
  const std::pair<int32_t, const char*> types[] = {
      {0, "Empty"},   {1, "Gauge"}, {2, "Sum"}, {3, "Histogram"}, {4, "ExponentialHistogram"},
      {5, "Summary"}, {6, ""},      {-1, ""}};
  for (auto [n, text] : types) EXPECT_EQ(String(static_cast<MetricType>(n)), text) << n;
  const std::pair<int32_t, const char*> temporalities[] = {
      {0, "Unspecified"}, {1, "Delta"}, {2, "Cumulative"}, {3, ""}, {7, ""}};
  for (auto [n, text] : temporalities) EXPECT_EQ(String(static_cast<AggregationTemporality>(n)), text) << n;
}

TEST(MetricEnumsTest, TemporalityStoredUnchanged) {
  auto m = NewMetric();
  Sum s = m->SetEmptySum();
  // 7 has no name, but the getter returns it as it was set; only its text is empty.
  s.SetAggregationTemporality(static_cast<AggregationTemporality>(7));
  EXPECT_EQ(static_cast<int32_t>(s.AggregationTemporality()), 7);
  EXPECT_EQ(String(s.AggregationTemporality()), "");
}

}  // namespace
}  // namespace quarnel::tmetric
