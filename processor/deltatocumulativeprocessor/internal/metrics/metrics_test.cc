/*
 * Tests the batch filter, the typed views and the point filter on small batches built in place.
 * Metrics, scopes and points act as handles into the batch, so a change made through one is
 * checked through another taken earlier. Misuse shows up as a thrown MisuseError, which lets the
 * tests check it without ending the process.
 */
#include "processor/deltatocumulativeprocessor/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/misuse.h"

namespace quarnel::deltatocumulative::metrics {
namespace {

// Appends a delta sum whose points hold 0 to points - 1. The returned handle refers to the metric
// inside the batch, so callers can go on editing it.
tmetric::Metric AddSum(const tmetric::ScopeMetrics& sm, std::string_view name, int points) {
  tmetric::Metric m = sm.Metrics().AppendEmpty();
  m.SetName(name);
  auto s = m.SetEmptySum();
  s.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
  for (int i = 0; i < points; ++i) s.DataPoints().AppendEmpty().SetIntValue(i);
  return m;
}

// Lists metric names in batch order, so a comparison also checks that filtering keeps the order of
// the survivors.
std::vector<std::string> Names(const tmetric::Metrics& md) {
  std::vector<std::string> out;
  for (auto [i, rm] : md.ResourceMetrics().All())
    for (auto [j, sm] : rm.ScopeMetrics().All())
      for (auto [k, m] : sm.Metrics().All()) out.emplace_back(m.Name());
  return out;
}

TEST(MetricsFilterTest, RemovesEmptiedAndEmptyEntries) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto r1 = md.ResourceMetrics().AppendEmpty();
  auto s11 = r1.ScopeMetrics().AppendEmpty();
  AddSum(s11, "drop-a", 1);
  auto s12 = r1.ScopeMetrics().AppendEmpty();
  AddSum(s12, "keep-b", 1);
  // No metric here means keep is not called for this scope, yet the filter must still remove it.
  r1.ScopeMetrics().AppendEmpty();  // arrives empty
  auto r2 = md.ResourceMetrics().AppendEmpty();
  AddSum(r2.ScopeMetrics().AppendEmpty(), "drop-c", 1);
  auto r3 = md.ResourceMetrics().AppendEmpty();
  AddSum(r3.ScopeMetrics().AppendEmpty(), "keep-d", 1);
  md.ResourceMetrics().AppendEmpty();  // arrives empty

  std::vector<std::string> asked;
  Filter(md, [&](const Metric& m) {
    asked.emplace_back(m.Name());
    // Renames before the verdict to show that keep may edit the metric; the new name still starts
    // with "keep", so the metric stays.
    if (m.Name().starts_with("keep")) m.SetName(std::string(m.Name()) + "!");
    return m.Name().starts_with("keep");
  });
  // Four calls for four metrics: each is asked about once, in batch order, and the empty entries
  // add none.
  EXPECT_EQ(asked, (std::vector<std::string>{"drop-a", "keep-b", "drop-c", "keep-d"}));
  EXPECT_EQ(Names(md), (std::vector<std::string>{"keep-b!", "keep-d!"}));
  // r1 and r3 remain: r2 lost its last metric, and the fourth entry had no scopes from the start.
  ASSERT_EQ(md.ResourceMetrics().Len(), 2);
  // Of the three scopes in r1, one was emptied by the filter and one arrived empty, which leaves
  // the scope of "keep-b!".
  EXPECT_EQ(md.ResourceMetrics().At(0).ScopeMetrics().Len(), 1);
}

TEST(MetricsViewTest, TemporalityPerKind) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(const tmetric::Metric&);
    tmetric::AggregationTemporality before;
    tmetric::AggregationTemporality after;  // once set to Cumulative
  };
  const Case cases[] = {
      {"sum",
       [](const tmetric::Metric& m) {
         m.SetEmptySum().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       tmetric::AggregationTemporalityDelta, tmetric::AggregationTemporalityCumulative},
      {"histogram",
       [](const tmetric::Metric& m) {
         m.SetEmptyHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       tmetric::AggregationTemporalityDelta, tmetric::AggregationTemporalityCumulative},
      {"exponential histogram",
       [](const tmetric::Metric& m) {
         m.SetEmptyExponentialHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
       },
       tmetric::AggregationTemporalityDelta, tmetric::AggregationTemporalityCumulative},
      {"gauge", [](const tmetric::Metric& m) { m.SetEmptyGauge(); }, tmetric::AggregationTemporalityUnspecified,
       tmetric::AggregationTemporalityUnspecified},
      {"summary", [](const tmetric::Metric& m) { m.SetEmptySummary(); }, tmetric::AggregationTemporalityUnspecified,
       tmetric::AggregationTemporalityUnspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmetric::Metric raw = sm.Metrics().AppendEmpty();
    c.fill(raw);
    Metric m = From(rm.Resource(), sm.Scope(), raw);
    EXPECT_EQ(m.AggregationTemporality(), c.before);
    Any typed = Typed(m);
    // The typed view is built from m and carries its resource and scope along, so both yield the
    // same identity.
    EXPECT_EQ(typed.Ident(), m.Ident());
    typed.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    // m was made before the write and still sees it, since the setter changes the batch and not a
    // copy held by the view.
    EXPECT_EQ(m.AggregationTemporality(), c.after);
  }
  // On a read-only batch only the kinds that carry a temporality write.
  md.MarkReadOnly();
  for (auto [i, raw] : sm.Metrics().All()) {
    Any typed = Typed(From(rm.Resource(), sm.Scope(), raw));
    bool writes = raw.Type() != tmetric::MetricTypeGauge && raw.Type() != tmetric::MetricTypeSummary;
    if (writes) {
      // These setters reach into the batch, which rejects the write once it is marked read-only.
      EXPECT_THROW(typed.SetAggregationTemporality(tmetric::AggregationTemporalityDelta), MisuseError);
    } else {
      // The gauge and summary setters have empty bodies, so they never reach the read-only check.
      EXPECT_NO_THROW(typed.SetAggregationTemporality(tmetric::AggregationTemporalityDelta));
    }
  }
}

TEST(MetricsViewTest, TypedOfEmptyMetricAborts) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  // A newly appended metric has no kind until one of the SetEmpty calls, so Typed falls through to
  // its default case.
  Metric m = From(rm.Resource(), sm.Scope(), sm.Metrics().AppendEmpty());
  try {
    Typed(m);
    // Reached when Typed returns normally; without it the test would pass with no exception
    // thrown.
    FAIL() << "no abort";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "unreachable");
  }
}

TEST(MetricsViewTest, PointFilterAndLen) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric raw = AddSum(sm, "s", 4);
  auto pts = raw.Sum().DataPoints();
  // Points 0 and 2 get the same two attributes in opposite order, to check that a stream's
  // identity does not depend on insertion order.
  pts.At(0).Attributes().PutStr("a", "1");
  pts.At(0).Attributes().PutStr("b", "2");
  pts.At(2).Attributes().PutStr("b", "2");
  pts.At(2).Attributes().PutStr("a", "1");
  Metric m = From(rm.Resource(), sm.Scope(), raw);
  EXPECT_EQ(Typed(m).Len(), 4);

  std::vector<identity::Stream> ids;
  // Filter compiles its callback for the point type of every metric kind, whatever kind m has at
  // run time, so the callback must be generic.
  m.Filter([&](const identity::Stream& id, const auto& p) {
    ids.push_back(id);
    using P = std::decay_t<decltype(p)>;
    if constexpr (std::is_same_v<P, tmetric::NumberDataPoint>) {
      // The values 0, 1, 2, 3 become 0, 10, 20, 30 before the check, so the points at indexes 0
      // and 2 survive.
      p.SetIntValue(p.IntValue() * 10);
      return p.IntValue() % 20 == 0;  // keeps 0 and 20
    } else {
      // Not run for this sum; it gives the callback a bool result for point types that lack an
      // integer value.
      return false;
    }
  });
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  // Points 1 and 3 have no attributes, so they share one identity although their values differ.
  EXPECT_EQ(ids[1], ids[3]);
  ASSERT_EQ(Typed(m).Len(), 2);
  // pts was taken before the filter ran and now shows the shortened list, with the old index 2
  // moved to 1.
  EXPECT_EQ(pts.At(0).IntValue(), 0);
  EXPECT_EQ(pts.At(1).IntValue(), 20);

  // Dropping every point leaves the metric in place with its kind, so Typed still works and counts
  // 0.
  m.Filter([](const identity::Stream&, const auto&) { return false; });
  EXPECT_EQ(Typed(m).Len(), 0);
}

}  // namespace
}  // namespace quarnel::deltatocumulative::metrics
