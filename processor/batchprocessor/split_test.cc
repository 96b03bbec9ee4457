/*
 * Checks the four split functions by building small batches from a Shape, cutting them and
 * comparing what is left on both sides. The Build functions number the items across the whole
 * tree, and the Flatten overloads read a batch back as a list of Where values, so a lost, doubled,
 * reordered or misplaced item shows up as a plain list difference. Ops gives the four signals one
 * set of names, which lets the typed tests run the same body for each. The untyped tests at the
 * end cover what belongs to metrics or profiles alone. Splitting changes its source, so a batch is
 * rebuilt or copied before it is cut again.
 */
#include "processor/batchprocessor/split.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quarnel::batchprocessor {
namespace {

// A batch's shape: per resource entry, per scope entry, per group (a metric
// or a profile; logs and traces have one group per scope), the number of
// items. Items are numbered in tree order from 0.
using Shape = std::vector<std::vector<std::vector<int>>>;

// Where one item sits: resource, scope and group descriptions and its number.
struct Where {
  // The three names are read from the entries that hold the item, so an item that lands under a
  // wrong or undescribed entry compares unequal even if its number is right.
  std::string resource;
  std::string scope;
  std::string group;
  int item;
  friend bool operator==(const Where&, const Where&) = default;
};
// GoogleTest uses this operator to print values in failure messages; the first point of a second
// resource's metric reads "r1/s1.0/m1.0.0#3" when three items come before it.
std::ostream& operator<<(std::ostream& os, const Where& w) {
  return os << w.resource << "/" << w.scope << "/" << w.group << "#" << w.item;
}

std::string ResourceName(const tcommon::Resource& r) {
  // Get yields the value and a found flag. A resource whose attributes were not copied becomes
  // "?", which matches no name that Describe gives.
  auto [v, ok] = r.Attributes().Get("r");
  return ok ? std::string(v.Str()) : "?";
}

// The same index goes into the attribute and the schema URL, so one can be checked against the
// other after a split.
template <class R>
void Describe(const R& r, int ri) {
  r.Resource().Attributes().PutStr("r", "r" + std::to_string(ri));
  r.SetSchemaUrl("https://r/" + std::to_string(ri));
}
template <class S>
void DescribeScope(const S& s, int ri, int si) {
  // The name holds both indexes, so the first scopes of two resources differ: "s0.0" and "s1.0".
  s.Scope().SetName("s" + std::to_string(ri) + "." + std::to_string(si));
  s.SetSchemaUrl("https://s/" + std::to_string(si));
}

tlog::Logs BuildLogs(const Shape& shape) {
  tlog::Logs b = tlog::NewLogs();
  // The counter lives outside the loops, so numbers run on across scopes and resources and give
  // each record its place in the whole batch.
  int n = 0;
  for (size_t ri = 0; ri < shape.size(); ++ri) {
    auto r = b.ResourceLogs().AppendEmpty();
    Describe(r, static_cast<int>(ri));
    for (size_t si = 0; si < shape[ri].size(); ++si) {
      auto s = r.ScopeLogs().AppendEmpty();
      DescribeScope(s, static_cast<int>(ri), static_cast<int>(si));
      // Each element is the item count of one group. Logs have no group level, so {2, 0, 3}
      // becomes one scope with five records.
      for (int groups : shape[ri][si]) {
        for (int i = 0; i < groups; ++i) s.LogRecords().AppendEmpty().Body().SetInt(n++);
      }
    }
  }
  return b;
}
// Only items produce output: a resource or scope without records leaves no trace in the list, so
// comparing lists says nothing about empty entries.
std::vector<Where> Flatten(const tlog::Logs& b) {
  std::vector<Where> out;
  for (int i = 0; i < b.ResourceLogs().Len(); ++i) {
    auto r = b.ResourceLogs().At(i);
    EXPECT_EQ(r.SchemaUrl(), "https://r/" + ResourceName(r.Resource()).substr(1));
    for (int j = 0; j < r.ScopeLogs().Len(); ++j) {
      auto s = r.ScopeLogs().At(j);
      for (int k = 0; k < s.LogRecords().Len(); ++k) {
        out.push_back({ResourceName(r.Resource()), std::string(s.Scope().Name()), "",
                       static_cast<int>(s.LogRecords().At(k).Body().Int())});
      }
    }
  }
  return out;
}

ttrace::Traces BuildTraces(const Shape& shape) {
  ttrace::Traces b = ttrace::NewTraces();
  int n = 0;
  for (size_t ri = 0; ri < shape.size(); ++ri) {
    auto r = b.ResourceSpans().AppendEmpty();
    Describe(r, static_cast<int>(ri));
    for (size_t si = 0; si < shape[ri].size(); ++si) {
      auto s = r.ScopeSpans().AppendEmpty();
      DescribeScope(s, static_cast<int>(ri), static_cast<int>(si));
      for (int groups : shape[ri][si]) {
        // A span carries its number as its name, and Flatten turns that text back into an integer.
        for (int i = 0; i < groups; ++i) s.Spans().AppendEmpty().SetName(std::to_string(n++));
      }
    }
  }
  return b;
}
// The group stays empty, as for logs, because spans sit directly under their scope.
std::vector<Where> Flatten(const ttrace::Traces& b) {
  std::vector<Where> out;
  for (int i = 0; i < b.ResourceSpans().Len(); ++i) {
    auto r = b.ResourceSpans().At(i);
    for (int j = 0; j < r.ScopeSpans().Len(); ++j) {
      auto s = r.ScopeSpans().At(j);
      for (int k = 0; k < s.Spans().Len(); ++k) {
        out.push_back({ResourceName(r.Resource()), std::string(s.Scope().Name()), "",
                       std::stoi(std::string(s.Spans().At(k).Name()))});
      }
    }
  }
  return out;
}

// Metrics: each group is a sum metric (named after its position) with that
// many points.
tmetric::Metrics BuildMetrics(const Shape& shape) {
  tmetric::Metrics b = tmetric::NewMetrics();
  int n = 0;
  for (size_t ri = 0; ri < shape.size(); ++ri) {
    auto r = b.ResourceMetrics().AppendEmpty();
    Describe(r, static_cast<int>(ri));
    for (size_t si = 0; si < shape[ri].size(); ++si) {
      auto s = r.ScopeMetrics().AppendEmpty();
      DescribeScope(s, static_cast<int>(ri), static_cast<int>(si));
      for (size_t gi = 0; gi < shape[ri][si].size(); ++gi) {
        // A group of 0 still creates a sum metric, one without points, so the shapes also exercise
        // metrics that weigh nothing.
        auto m = s.Metrics().AppendEmpty();
        m.SetName("m" + std::to_string(ri) + "." + std::to_string(si) + "." + std::to_string(gi));
        m.SetUnit("By");
        auto sum = m.SetEmptySum();
        sum.SetIsMonotonic(true);
        sum.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
        for (int i = 0; i < shape[ri][si][gi]; ++i) sum.DataPoints().AppendEmpty().SetIntValue(n++);
      }
    }
  }
  return b;
}
std::vector<Where> Flatten(const tmetric::Metrics& b) {
  std::vector<Where> out;
  for (int i = 0; i < b.ResourceMetrics().Len(); ++i) {
    auto r = b.ResourceMetrics().At(i);
    for (int j = 0; j < r.ScopeMetrics().Len(); ++j) {
      auto s = r.ScopeMetrics().At(j);
      for (int k = 0; k < s.Metrics().Len(); ++k) {
        auto m = s.Metrics().At(k);
        // The accessors below are for sums, the one kind BuildMetrics makes; a metric of another
        // kind would be left out of the list.
        if (m.Type() != tmetric::MetricTypeSum) continue;
        // These settings are checked for each sum on either side of a cut, so a divided metric
        // that lost its flag, temporality or unit fails here, even if it holds no points.
        EXPECT_TRUE(m.Sum().IsMonotonic());
        EXPECT_EQ(m.Sum().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
        EXPECT_EQ(m.Unit(), "By");
        auto dps = m.Sum().DataPoints();
        for (int d = 0; d < dps.Len(); ++d) {
          out.push_back({ResourceName(r.Resource()), std::string(s.Scope().Name()), std::string(m.Name()),
                         static_cast<int>(dps.At(d).IntValue())});
        }
      }
    }
  }
  return out;
}

// Profiles: each group is a profile (its period is its position) with that
// many samples; the dictionary holds one string.
tprofile::Profiles BuildProfiles(const Shape& shape) {
  tprofile::Profiles b = tprofile::NewProfiles();
  b.Dictionary().StringTable().Append("");
  // "cpu" lands at index 1, where the dictionary test looks for it.
  b.Dictionary().StringTable().Append("cpu");
  int n = 0;
  // Periods count through the whole batch and do not restart per scope: {{{2, 0, 3}, {0}, {4}},
  // {{1}}} gives its profiles the periods 0 to 5. That makes the period usable as a group name.
  int64_t g = 0;
  for (size_t ri = 0; ri < shape.size(); ++ri) {
    auto r = b.ResourceProfiles().AppendEmpty();
    Describe(r, static_cast<int>(ri));
    for (size_t si = 0; si < shape[ri].size(); ++si) {
      auto s = r.ScopeProfiles().AppendEmpty();
      DescribeScope(s, static_cast<int>(ri), static_cast<int>(si));
      for (int samples : shape[ri][si]) {
        auto p = s.Profiles().AppendEmpty();
        p.SetPeriod(g++);
        // The item number is the sample's only value, which Flatten reads back with At(0).
        for (int i = 0; i < samples; ++i) p.Samples().AppendEmpty().Values().Append(int64_t{n++});
      }
    }
  }
  return b;
}
std::vector<Where> Flatten(const tprofile::Profiles& b) {
  std::vector<Where> out;
  for (int i = 0; i < b.ResourceProfiles().Len(); ++i) {
    auto r = b.ResourceProfiles().At(i);
    for (int j = 0; j < r.ScopeProfiles().Len(); ++j) {
      auto s = r.ScopeProfiles().At(j);
      for (int k = 0; k < s.Profiles().Len(); ++k) {
        auto p = s.Profiles().At(k);
        for (int d = 0; d < p.Samples().Len(); ++d) {
          out.push_back({ResourceName(r.Resource()), std::string(s.Scope().Name()), std::to_string(p.Period()),
                         static_cast<int>(p.Samples().At(d).Values().At(0))});
        }
      }
    }
  }
  return out;
}

// The primary template has no definition, so adding a signal to SplitSignals without a
// specialization here fails to compile as soon as a test uses it.
template <class B>
struct Ops;
template <>
struct Ops<tlog::Logs> {
  static tlog::Logs Build(const Shape& s) { return BuildLogs(s); }
  static tlog::Logs Split(int64_t n, const tlog::Logs& b) { return SplitLogs(n, b); }
  // The count comes from the batch itself, not from a walk in this test, so it cross-checks the
  // flattened list.
  static int64_t Count(const tlog::Logs& b) { return b.LogRecordCount(); }
  static int Resources(const tlog::Logs& b) { return b.ResourceLogs().Len(); }
};
template <>
struct Ops<ttrace::Traces> {
  static ttrace::Traces Build(const Shape& s) { return BuildTraces(s); }
  static ttrace::Traces Split(int64_t n, const ttrace::Traces& b) { return SplitTraces(n, b); }
  static int64_t Count(const ttrace::Traces& b) { return b.SpanCount(); }
  static int Resources(const ttrace::Traces& b) { return b.ResourceSpans().Len(); }
};
template <>
struct Ops<tmetric::Metrics> {
  static tmetric::Metrics Build(const Shape& s) { return BuildMetrics(s); }
  static tmetric::Metrics Split(int64_t n, const tmetric::Metrics& b) { return SplitMetrics(n, b); }
  static int64_t Count(const tmetric::Metrics& b) { return b.DataPointCount(); }
  static int Resources(const tmetric::Metrics& b) { return b.ResourceMetrics().Len(); }
};
template <>
struct Ops<tprofile::Profiles> {
  static tprofile::Profiles Build(const Shape& s) { return BuildProfiles(s); }
  static tprofile::Profiles Split(int64_t n, const tprofile::Profiles& b) { return SplitProfiles(n, b); }
  static int64_t Count(const tprofile::Profiles& b) { return b.SampleCount(); }
  static int Resources(const tprofile::Profiles& b) { return b.ResourceProfiles().Len(); }
};

// The fixture holds no state; each test builds its own batches through Ops.
template <class B>
class SplitTest : public ::testing::Test {};
using SplitSignals = ::testing::Types<tlog::Logs, ttrace::Traces, tmetric::Metrics, tprofile::Profiles>;
// Each TYPED_TEST below is compiled and run once per listed type.
TYPED_TEST_SUITE(SplitTest, SplitSignals);

// At every cut of several shapes: the result holds exactly the first items,
// the source keeps the rest, and together they are the original items in
// their order, each under its own resource, scope and group descriptions.
TYPED_TEST(SplitTest, EveryCutKeepsEveryItemOnceInOrder) {
  using O = Ops<TypeParam>;
  // The shapes hold 8, 10, 9 and 7 items, which makes 7 + 9 + 8 + 6 = 30 cuts for each signal.
  const Shape shapes[] = {
      {{{3}}, {{5}}},                      // two resources
      {{{2, 0, 3}, {0}, {4}}, {{1}}},      // empty groups and scopes
      {{{1}, {1}}, {{0}}, {{2, 2}, {3}}},  // a resource without items
      {{{7}}},                             // one entry cut anywhere
  };
  for (const Shape& shape : shapes) {
    // The expected list comes from a separate build, since the split takes items out of the batch
    // it is given.
    const std::vector<Where> all = Flatten(O::Build(shape));
    // The range stops one short of the total, because at the full size the source itself would be
    // returned and there would be no two halves to join.
    for (int64_t size = 1; size < static_cast<int64_t>(all.size()); ++size) {
      SCOPED_TRACE("size " + std::to_string(size) + " of " + std::to_string(all.size()));
      TypeParam src = O::Build(shape);
      TypeParam got = O::Split(size, src);
      EXPECT_EQ(O::Count(got), size);
      EXPECT_EQ(O::Count(src), static_cast<int64_t>(all.size()) - size);
      // The result goes first and the remainder after it. For {{{3}}, {{5}}} at size 4 that is
      // items 0 to 3 followed by 4 to 7, which must equal the untouched list.
      std::vector<Where> joined = Flatten(got);
      for (const Where& w : Flatten(src)) joined.push_back(w);
      EXPECT_EQ(joined, all);
    }
  }
}

TYPED_TEST(SplitTest, NoMoreItemsThanTheSizeGivesTheSourceItself) {
  using O = Ops<TypeParam>;
  TypeParam src = O::Build({{{2}}, {{1}}});
  // 3 equals the number of items and 4 exceeds it; both take the early return, which is why src
  // can serve both rounds.
  for (int64_t size : {3, 4}) {
    TypeParam got = O::Split(size, src);
    // Equal GetOrig results show that the same underlying batch came back, not an equal copy of
    // it.
    EXPECT_EQ(got.GetOrig(), src.GetOrig()) << size;
    EXPECT_EQ(O::Count(src), 3);
  }
}

TYPED_TEST(SplitTest, EntriesAroundTheCut) {
  using O = Ops<TypeParam>;
  // Logs of 3 and 5 items, size 4: the first resource whole, a copy of the
  // second one cut after its first item; the source keeps the second
  // resource with 4 items.
  TypeParam src = O::Build({{{3}}, {{5}}});
  TypeParam got = O::Split(4, src);
  ASSERT_EQ(O::Resources(got), 2);
  ASSERT_EQ(O::Resources(src), 1);
  // Item 3 is the first one of the second resource, as items 0 to 2 fill the first. The group is
  // compared with itself because its form depends on the signal: empty for logs and spans, a
  // metric name, or a period.
  EXPECT_EQ(Flatten(got).back(), (Where{"r1", "s1.0", Flatten(got).back().group, 3}));
  EXPECT_EQ(Flatten(src).front().resource, "r1");

  // A resource that exactly fills the size moves whole; nothing after it
  // is taken, not even an empty scope.
  TypeParam exact = O::Build({{{2}}, {{0}, {3}}});
  // The first resource brings the counter to 2, so the second is kept without being counted. If
  // only the fit were tested, 2 + 3 > 2 would divide it and leave a copy without items in the
  // result.
  TypeParam first = O::Split(2, exact);
  EXPECT_EQ(O::Resources(first), 1);
  EXPECT_EQ(O::Resources(exact), 1);
  EXPECT_EQ(O::Count(exact), 3);
}

TEST(SplitMetricsTest, CutMetricKeepsItsDescriptionOnBothSides) {
  tmetric::Metrics src = tmetric::NewMetrics();
  auto m = src.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("requests");
  m.SetDescription("handled");
  m.SetUnit("{request}");
  m.Metadata().PutStr("k", "v");
  auto sum = m.SetEmptySum();
  sum.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
  sum.SetIsMonotonic(true);
  for (int i = 0; i < 10; ++i) sum.DataPoints().AppendEmpty().SetIntValue(i);

  // With 10 points under a single entry at each level, size 4 divides the resource, the scope and
  // the metric alike.
  tmetric::Metrics got = SplitMetrics(4, src);
  auto gm = got.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(gm.Name(), "requests");
  EXPECT_EQ(gm.Description(), "handled");
  EXPECT_EQ(gm.Unit(), "{request}");
  EXPECT_EQ(gm.Metadata().Get("k").first.Str(), "v");
  ASSERT_EQ(gm.Type(), tmetric::MetricTypeSum);
  EXPECT_EQ(gm.Sum().AggregationTemporality(), tmetric::AggregationTemporalityDelta);
  EXPECT_TRUE(gm.Sum().IsMonotonic());
  ASSERT_EQ(gm.Sum().DataPoints().Len(), 4);
  // Each point's value is its original position, so the result ends with 3 and the source goes on
  // with 4.
  EXPECT_EQ(gm.Sum().DataPoints().At(3).IntValue(), 3);
  auto sm = src.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(sm.Metadata().Get("k").first.Str(), "v");
  ASSERT_EQ(sm.Sum().DataPoints().Len(), 6);
  EXPECT_EQ(sm.Sum().DataPoints().At(0).IntValue(), 4);
}

// Every kind of metric is cut with its own point type and settings; a
// metric without data counts nothing and moves while the cut is not
// reached.
TEST(SplitMetricsTest, EveryKindAndMetricsWithoutData) {
  tmetric::Metrics src = tmetric::NewMetrics();
  auto ms = src.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  // This metric and the last one get a name but no data, one on each side of the possible cuts.
  ms.AppendEmpty().SetName("empty-before");
  auto g = ms.AppendEmpty();
  g.SetName("gauge");
  g.SetEmptyGauge();
  for (int i = 0; i < 2; ++i) g.Gauge().DataPoints().AppendEmpty();
  auto h = ms.AppendEmpty();
  h.SetName("histogram");
  h.SetEmptyHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
  // The count, and the scale below, mark each point's position so that the order can be checked
  // after the cut.
  for (int i = 0; i < 3; ++i) h.Histogram().DataPoints().AppendEmpty().SetCount(static_cast<uint64_t>(i));
  auto e = ms.AppendEmpty();
  e.SetName("exponential");
  e.SetEmptyExponentialHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
  for (int i = 0; i < 3; ++i) e.ExponentialHistogram().DataPoints().AppendEmpty().SetScale(i);
  auto s = ms.AppendEmpty();
  s.SetName("summary");
  s.SetEmptySummary();
  for (int i = 0; i < 3; ++i) s.Summary().DataPoints().AppendEmpty().SetCount(static_cast<uint64_t>(i));
  ms.AppendEmpty().SetName("empty-after");
  // 2 gauge points and 3 each for the histogram, the exponential histogram and the summary.
  ASSERT_EQ(src.DataPointCount(), 11);

  struct Case {
    int64_t size;
    // A divided metric is named here and again in kept_first, since both halves keep its name; at
    // a cut between two metrics the names differ.
    std::vector<std::string> names;  // metrics of the result, in order
    std::string kept_first;          // the source's first metric after the cut
  };
  // Size 2 ends exactly after the gauge, so the histogram stays whole in the source. The others
  // cut inside a metric: 4 takes 2 + 2, 7 takes 2 + 3 + 2 and 10 takes 2 + 3 + 3 + 2, leaving one
  // summary point.
  const Case cases[] = {
      {1, {"empty-before", "gauge"}, "gauge"},
      {2, {"empty-before", "gauge"}, "histogram"},
      {4, {"empty-before", "gauge", "histogram"}, "histogram"},
      {7, {"empty-before", "gauge", "histogram", "exponential"}, "exponential"},
      {10, {"empty-before", "gauge", "histogram", "exponential", "summary"}, "summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case cuts a fresh deep copy, so src keeps its 11 points for the next one.
    tmetric::Metrics copy = tmetric::NewMetrics();
    src.CopyTo(copy);
    tmetric::Metrics got = SplitMetrics(c.size, copy);
    auto gms = got.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
    std::vector<std::string> names;
    for (int i = 0; i < gms.Len(); ++i) names.emplace_back(gms.At(i).Name());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got.DataPointCount(), c.size);
    EXPECT_EQ(copy.DataPointCount(), 11 - c.size);
    auto kept = copy.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
    EXPECT_EQ(kept.At(0).Name(), c.kept_first);
    EXPECT_EQ(kept.At(kept.Len() - 1).Name(), "empty-after");  // after the cut: stays
  }
  // The cut histogram keeps its temporality on both sides and its points in order.
  tmetric::Metrics copy = tmetric::NewMetrics();
  src.CopyTo(copy);
  tmetric::Metrics got = SplitMetrics(4, copy);
  // Index 2 follows the metric without data and the gauge, which both moved whole.
  auto gh = got.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(2);
  ASSERT_EQ(gh.Type(), tmetric::MetricTypeHistogram);
  EXPECT_EQ(gh.Histogram().AggregationTemporality(), tmetric::AggregationTemporalityCumulative);
  // Of the 4 points asked for, the gauge uses 2, which leaves 2 for the histogram: those with
  // counts 0 and 1.
  ASSERT_EQ(gh.Histogram().DataPoints().Len(), 2);
  EXPECT_EQ(gh.Histogram().DataPoints().At(1).Count(), 1u);
  // The two metrics before it have left the source, so the rest of the histogram is now at index 0
  // and starts with count 2.
  auto kh = copy.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(kh.Histogram().DataPoints().At(0).Count(), 2u);
}

TEST(SplitProfilesTest, TheResultCarriesTheDictionaryAndTheCutProfilesSettings) {
  tprofile::Profiles src = BuildProfiles({{{4}}});
  // This view is taken before the split and read again after it. That works because the divided
  // profile stays in the source, and only its first sample leaves.
  auto p = src.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0);
  p.SetDurationNano(99);
  p.AttributeIndices().Append(1);
  tprofile::Profiles got = SplitProfiles(1, src);
  // Both strings must arrive, although just one of the four samples was taken.
  ASSERT_EQ(got.Dictionary().StringTable().Len(), 2);
  EXPECT_EQ(got.Dictionary().StringTable().At(1), "cpu");
  auto gp = got.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0);
  EXPECT_EQ(gp.DurationNano(), 99u);
  ASSERT_EQ(gp.AttributeIndices().Len(), 1);
  EXPECT_EQ(gp.Samples().Len(), 1);
  EXPECT_EQ(p.Samples().Len(), 3);
  // The source's half must keep its settings too, after its samples were taken out and put back
  // during the copy.
  EXPECT_EQ(p.DurationNano(), 99u);
}

}  // namespace
}  // namespace quarnel::batchprocessor
