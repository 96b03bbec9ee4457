/*
 * Runs compiled filter expressions against small in-memory metrics and checks the answer or the
 * exact error text. A table pairs each expression with a function that shapes the metric, and both
 * outcomes are reduced to one string for comparison. Separate tests cover errors raised when
 * running, errors raised when compiling, and one matcher shared by several threads.
 */
#include "internal/filter/filterexpr/filterexpr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tdata/tmetric/metrics.h"

namespace quarnel::filterexpr {
namespace {

struct Fixture {
  tmetric::Metrics md = tmetric::NewMetrics();
  // Built from md, so it must be declared after it: members are initialized in declaration order.
  tmetric::Metric m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  Fixture() { m.SetName("cpu"); }
};

// Only the second point has cpu, and as an integer, so a rule on cpu tells the two points apart.
void Gauge2(Fixture& f) {
  auto pts = f.m.SetEmptyGauge().DataPoints();
  pts.AppendEmpty().Attributes().PutStr("state", "user");
  auto p = pts.AppendEmpty().Attributes();
  p.PutStr("state", "idle");
  p.PutInt("cpu", 3);
}
void SumPoint(Fixture& f) { f.m.SetEmptySum().DataPoints().AppendEmpty().Attributes().PutStr("state", "idle"); }
void NoPoints(Fixture& f) { f.m.SetEmptyGauge(); }
void ExpHistogram(Fixture& f) { f.m.SetEmptyExponentialHistogram().DataPoints().AppendEmpty(); }
void HistogramPoint(Fixture& f) { f.m.SetEmptyHistogram().DataPoints().AppendEmpty().Attributes().PutStr("a", "b"); }
void SummaryPoint(Fixture& f) { f.m.SetEmptySummary().DataPoints().AppendEmpty(); }
void Empty(Fixture&) {}

// Tests ok() before reading the bool, so a failed run shows its message instead of an answer.
std::string Show(const Result<bool>& r) { return r.ok() ? (*r ? "true" : "false") : r.error().Message(); }

TEST(MetricExpression, MatchesAnyDataPoint) {
  struct Case {
    std::string expression;
    void (*shape)(Fixture&);
    std::string want;
  };
  // Point order decides the two rows with "x". Gauge2's first point has state user, so the rule
  // testing for user is true there and never reaches the "x" of the second; the rule testing for
  // idle gives "x" at once and fails, although the second point would be true.
  const std::vector<Case> cases = {
      {R"(MetricName == "cpu")", Gauge2, "true"},
      {R"(MetricName == "mem")", Gauge2, "false"},
      {R"(MetricName == "cpu")", NoPoints, "false"},
      {R"(MetricName == "cpu")", Empty, "false"},
      {R"(Label("state") == "idle")", Gauge2, "true"},  // the second point matches
      {R"(Label("state") == "idle" && HasLabel("cpu"))", Gauge2, "true"},
      {R"(Label("cpu") == "")", Gauge2, "true"},  // not a string: the empty text
      {R"(HasLabel("cpu") && Label("cpu") != "3")", Gauge2, "true"},
      {R"(HasLabel("nope"))", Gauge2, "false"},
      {R"(MetricType == "Sum")", SumPoint, "true"},
      {R"(MetricType == "Gauge")", Gauge2, "true"},
      {R"(MetricType == "ExponentialHistogram")", ExpHistogram, "true"},
      {R"(MetricType == "Histogram" && Label("a") == "b")", HistogramPoint, "true"},
      {R"(MetricType == "Summary")", SummaryPoint, "true"},
      {"1 + 1", SumPoint, "filter returned non-boolean value type=int result=2 metric=cpu, attributes=map[state:idle]"},
      {R"(Label("state") == "user" ? true : "x")", Gauge2, "true"},  // stops at the first true point
      {R"(Label("state") == "idle" ? true : "x")", Gauge2,
       "filter returned non-boolean value type=string result=x metric=cpu, attributes=map[state:user]"},
      {R"(Label(1) == "")", SumPoint, "Label takes one text argument"},
  };
  for (const auto& c : cases) {
    Result<Matcher> m = NewMatcher(c.expression);
    ASSERT_TRUE(m.ok()) << c.expression << ": " << m.error().Message();
    // A new metric for each case, since the shape function sets its data type.
    Fixture f;
    c.shape(f);
    EXPECT_EQ(Show(m->MatchMetric(f.m)), c.want) << c.expression;
  }
}

// The name is resolved when the expression runs, not when it compiles, so the metric needs a data
// point for the error to appear.
TEST(MetricExpression, UnknownNameFailsTheRun) {
  Result<Matcher> m = NewMatcher("Nope(1)");
  ASSERT_TRUE(m.ok());
  Fixture f;
  SumPoint(f);
  Result<bool> r = m->MatchMetric(f.m);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("Nope is not a function"), std::string::npos) << r.error().Message();
}

TEST(MetricExpression, SyntaxErrorFailsCreation) {
  EXPECT_FALSE(NewMatcher("MetricName == ").ok());
  EXPECT_FALSE(NewMatcher("(").ok());
}

// Eight threads run 500 evaluations each on one matcher. At the same i, threads t and t + 1 expect
// opposite answers, so a label leaking between evaluations would be counted in wrong.
TEST(MetricExpression, ConcurrentEvaluationsShareNoState) {
  Result<Matcher> m = NewMatcher(R"(Label("state") == "idle")");
  ASSERT_TRUE(m.ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; the other captures stay valid until the
    // joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Fixture f;
        bool want = (i + t) % 2 == 0;
        f.m.SetEmptyGauge().DataPoints().AppendEmpty().Attributes().PutStr("state", want ? "idle" : "user");
        Result<bool> r = m->MatchMetric(f.m);
        if (!r.ok() || *r != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarnel::filterexpr
