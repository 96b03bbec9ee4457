/*
 * Tests the additions on small points whose results can be worked out by hand, from Min and Max up
 * to the exponential merge. The Put helpers fill points from plain structs, and Trim and Total
 * reduce results to a comparable form. Where exact buckets would be unwieldy, the tests check what
 * must hold instead: equal scales, the bucket limit and an unchanged total count.
 */
#include "processor/deltatocumulativeprocessor/internal/data/add.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::deltatocumulative::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Equal as values, NaN equal to NaN and -0 apart from +0.
bool Same(double a, double b) {
  // Plain == would reject a correct NaN and accept a zero of the wrong sign.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(AdderTest, MinMax) {
  struct Case {
    double a, b, min, max;
  };
  // Each function lets just its own infinity beat a NaN, so -inf with NaN gives -inf as the
  // minimum but NaN as the maximum. The zeros come in both orders, because the winner may be
  // either argument.
  const Case cases[] = {
      {1, 2, 1, 2},          {-0.0, 0.0, -0.0, 0.0},     {0.0, -0.0, -0.0, 0.0},   {kNaN, 1, kNaN, kNaN},
      {1, kNaN, kNaN, kNaN}, {-kInf, kNaN, -kInf, kNaN}, {kNaN, kInf, kNaN, kInf}, {-kInf, kInf, -kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
    EXPECT_TRUE(Same(Min(c.a, c.b), c.min)) << Min(c.a, c.b);
    EXPECT_TRUE(Same(Max(c.a, c.b), c.max)) << Max(c.a, c.b);
  }
}

TEST(AdderTest, Numbers) {
  enum Kind { kNone, kInt, kDouble };
  struct Case {
    const char* name;
    Kind sk;
    double sv;
    Kind dk;
    double dv;
    Kind want_kind;
    double want;
  };
  // Values are held as doubles and cast for the int kind; kNone leaves the point without a value.
  // Mixed kinds expect the delta alone, 2.5 and not 7.5.
  const Case cases[] = {
      {"ints", kInt, 5, kInt, 3, kInt, 8},
      {"double into int", kInt, 5, kDouble, 2.5, kDouble, 2.5},
      {"int into double", kDouble, 1.5, kInt, 2, kInt, 2},
      {"doubles", kDouble, 1.5, kDouble, 2.25, kDouble, 3.75},
      {"no value", kInt, 5, kNone, 0, kInt, 5},
      {"into nothing", kNone, 0, kInt, 4, kInt, 4},
  };
  Adder add;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = tmetric::NewNumberDataPoint();
    auto d = tmetric::NewNumberDataPoint();
    auto set = [](const tmetric::NumberDataPoint& p, Kind k, double v) {
      if (k == kInt) p.SetIntValue(static_cast<int64_t>(v));
      if (k == kDouble) p.SetDoubleValue(v);
    };
    set(*s, c.sk, c.sv);
    set(*d, c.dk, c.dv);
    // An Error tests true when it holds a failure, so this expects success.
    EXPECT_FALSE(add.Numbers(*s, *d));
    if (c.want_kind == kInt) {
      ASSERT_EQ(s->ValueType(), tmetric::NumberDataPointValueTypeInt);
      EXPECT_EQ(s->IntValue(), static_cast<int64_t>(c.want));
    } else {
      ASSERT_EQ(s->ValueType(), tmetric::NumberDataPointValueTypeDouble);
      EXPECT_EQ(s->DoubleValue(), c.want);
    }
  }
  auto s = tmetric::NewNumberDataPoint();
  auto d = tmetric::NewNumberDataPoint();
  // The largest integer plus 1 wraps to the smallest one, and no error is reported.
  s->SetIntValue(std::numeric_limits<int64_t>::max());
  d->SetIntValue(1);
  EXPECT_FALSE(add.Numbers(*s, *d));
  EXPECT_EQ(s->IntValue(), std::numeric_limits<int64_t>::min());
}

// An unset optional leaves the field absent, which is not the same as 0: an absent field on one
// side removes it from the result.
struct Hist {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  uint64_t count = 0;
  std::optional<double> sum, min, max;
};

void Put(const tmetric::HistogramDataPoint& p, const Hist& h) {
  p.ExplicitBounds().FromRaw(h.bounds);
  p.BucketCounts().FromRaw(h.counts);
  p.SetCount(h.count);
  if (h.sum) p.SetSum(*h.sum);
  if (h.min) p.SetMin(*h.min);
  if (h.max) p.SetMax(*h.max);
}

TEST(AdderTest, Histograms) {
  Adder add;
  {
    SCOPED_TRACE("equal bounds");
    auto s = tmetric::NewHistogramDataPoint();
    auto d = tmetric::NewHistogramDataPoint();
    Put(*s, {{1, 2}, {1, 2, 3}, 6, 10.0, 0.5, 3.0});
    // Two buckets more than the state has: the loop ends after three, giving 11, 22 and 33, while
    // the count takes the full 6 + 150.
    Put(*d, {{1, 2}, {10, 20, 30, 40, 50}, 150, 1.0, -0.0, 9.0});
    s->Attributes().PutStr("k", "first");
    s->SetFlags(tmetric::DataPointFlags(1));
    d->SetFlags(tmetric::DataPointFlags(0));
    EXPECT_FALSE(add.Histograms(*s, *d));
    EXPECT_EQ(s->BucketCounts().AsRaw(), (std::vector<uint64_t>{11, 22, 33}));
    EXPECT_EQ(s->Count(), 156u);
    EXPECT_EQ(s->Sum(), 11.0);
    // The minimum is really -0 from the delta, which EXPECT_EQ takes as equal to 0.0.
    EXPECT_EQ(s->Min(), 0.0);
    EXPECT_EQ(s->Max(), 9.0);
    // Flags and attributes stay the state's own, as the addition writes neither.
    EXPECT_EQ(s->Flags().AsUint32(), 1u);
    EXPECT_EQ(s->Attributes().Len(), 1);
  }
  {
    SCOPED_TRACE("stats on one side only are dropped");
    auto s = tmetric::NewHistogramDataPoint();
    auto d = tmetric::NewHistogramDataPoint();
    // Sum and max are on the state, min on the delta, so a value missing from either side is
    // covered.
    Put(*s, {{1}, {1, 1}, 2, 3.0, std::nullopt, 2.0});
    Put(*d, {{1}, {1, 1}, 2, std::nullopt, 1.0, std::nullopt});
    EXPECT_FALSE(add.Histograms(*s, *d));
    EXPECT_FALSE(s->HasSum());
    EXPECT_FALSE(s->HasMin());
    EXPECT_FALSE(s->HasMax());
  }
  // A changed bound, a shorter list, and a NaN, where the state is given identical bounds and
  // still counts as different.
  for (auto bounds : {std::vector<double>{1, 3}, std::vector<double>{1}, std::vector<double>{1, kNaN}}) {
    SCOPED_TRACE("differing bounds replace the point");
    auto s = tmetric::NewHistogramDataPoint();
    auto d = tmetric::NewHistogramDataPoint();
    std::vector<double> sb = {1, 2};
    if (std::isnan(bounds.back())) sb = bounds;  // NaN never equals itself
    Put(*s, {sb, {5, 5, 5}, 15, 1.0, std::nullopt, std::nullopt});
    s->SetStartTimestamp(tcommon::Timestamp(10));
    Put(*d, {bounds, {7}, 7, std::nullopt, std::nullopt, std::nullopt});
    d->SetStartTimestamp(tcommon::Timestamp(20));
    EXPECT_FALSE(add.Histograms(*s, *d));
    EXPECT_EQ(s->BucketCounts().AsRaw(), (std::vector<uint64_t>{7}));
    EXPECT_EQ(s->Count(), 7u);
    EXPECT_FALSE(s->HasSum());
    // The start time comes from the delta too, which shows that the whole point was copied and not
    // just its buckets.
    EXPECT_EQ(static_cast<uint64_t>(s->StartTimestamp()), 20u);
  }
  auto a = tcommon::NewFloat64Slice();
  auto b = tcommon::NewFloat64Slice();
  a->FromRaw({-0.0, 1});
  b->FromRaw({0.0, 1});
  // A bound that differs just in the sign of zero therefore does not replace the point.
  EXPECT_TRUE(pslice::Equal(*a, *b));
}

struct Buck {
  int32_t offset;
  std::vector<uint64_t> counts;
};

void Put(const tmetric::ExponentialHistogramDataPointBuckets& b, const Buck& v) {
  b.SetOffset(v.offset);
  b.BucketCounts().FromRaw(v.counts);
}

// Collapse keeps a list's length and fills the freed tail with zeros, so trailing zeros carry no
// meaning and are cut before comparing. The list is taken by value, which leaves the point as it
// was.
std::vector<uint64_t> Trim(std::vector<uint64_t> c) {
  while (!c.empty() && c.back() == 0) c.pop_back();
  return c;
}

// Merging may move a count between buckets or into the zero bucket but must not lose or invent
// one, so this sum over all three places serves as the invariant.
uint64_t Total(const tmetric::ExponentialHistogramDataPoint& p) {
  uint64_t t = p.ZeroCount();
  for (auto b : {p.Positive(), p.Negative()})
    for (uint64_t c : b.BucketCounts().AsRaw()) t += c;
  return t;
}

TEST(AdderTest, ExponentialScales) {
  Adder add;
  auto s = tmetric::NewExponentialHistogramDataPoint();
  auto d = tmetric::NewExponentialHistogramDataPoint();
  s->SetScale(3);
  // Going from scale 3 to 1 takes two collapses, each joining neighbours: eight ones become 2, 2,
  // 2, 2 and then 4, 4. The delta's single count at index 0 makes that 5, 4.
  Put(s->Positive(), {0, {1, 1, 1, 1, 1, 1, 1, 1}});
  d->SetScale(1);
  Put(d->Positive(), {0, {1}});
  s->SetCount(8);
  d->SetCount(1);
  EXPECT_FALSE(add.Exponential(*s, *d));
  EXPECT_EQ(s->Scale(), 1);
  EXPECT_EQ(d->Scale(), 1);
  EXPECT_EQ(Trim(s->Positive().BucketCounts().AsRaw()), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(d->Positive().BucketCounts().AsRaw(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(s->Count(), 9u);
}

TEST(AdderTest, ExponentialBucketLimit) {
  struct Case {
    const char* name;
    Buck sp, dp, sn, dn;
  };
  // Each set of 150 fits the limit of 160 alone, but offsets 0 and 100 make them span 250.
  std::vector<uint64_t> ones(150, 1);
  // Single counts at -300 and 300 span 601 buckets, then 301, then 151, so the negative side alone
  // pulls scale 5 down to 3 for both signs. The extreme offsets span 2^32 buckets, which 32-bit
  // arithmetic could not hold; 25 halvings bring that to 128.
  const Case cases[] = {
      {"positive side too wide", {0, ones}, {100, ones}, {0, {1}}, {0, {1}}},
      {"negative side too wide", {0, {1}}, {0, {1}}, {-300, {1}}, {300, {1}}},
      {"extreme offsets",
       {std::numeric_limits<int32_t>::min(), {1}},
       {std::numeric_limits<int32_t>::max(), {1}},
       {0, {}},
       {0, {}}},
  };
  Adder add;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = tmetric::NewExponentialHistogramDataPoint();
    auto d = tmetric::NewExponentialHistogramDataPoint();
    s->SetScale(5);
    d->SetScale(5);
    Put(s->Positive(), c.sp);
    Put(d->Positive(), c.dp);
    Put(s->Negative(), c.sn);
    Put(d->Negative(), c.dn);
    // Taken before the call, because afterwards the state already contains the delta's counts.
    uint64_t total = Total(*s) + Total(*d);
    EXPECT_FALSE(add.Exponential(*s, *d));
    EXPECT_LT(s->Scale(), 5);
    EXPECT_EQ(s->Scale(), d->Scale());
    EXPECT_LE(static_cast<int64_t>(Trim(s->Positive().BucketCounts().AsRaw()).size()), kMaxBuckets);
    EXPECT_LE(static_cast<int64_t>(Trim(s->Negative().BucketCounts().AsRaw()).size()), kMaxBuckets);
    EXPECT_EQ(Total(*s), total);
  }
}

TEST(AdderTest, ExponentialZeroThreshold) {
  Adder add;
  for (bool state_lower : {true, false}) {
    SCOPED_TRACE(state_lower ? "state widened" : "delta widened");
    auto s = tmetric::NewExponentialHistogramDataPoint();
    auto d = tmetric::NewExponentialHistogramDataPoint();
    // The loop copies views, not points, so the settings land in *s and *d.
    for (auto p : {*s, *d}) {
      p.SetScale(0);
      Put(p.Positive(), {-12, {1, 2, 3, 4}});  // buckets (2^-12, 2^-8]
    }
    (state_lower ? *d : *s).SetZeroThreshold(0.001);
    EXPECT_FALSE(add.Exponential(*s, *d));
    // 0.001 lies in bucket -10 (2^-10 < 0.001 <= 2^-9): buckets -12..-10 move.
    if (state_lower) {
      // The new threshold is computed through exp, hence the tolerance; the other point's
      // threshold is not written and must match exactly.
      EXPECT_NEAR(s->ZeroThreshold(), std::ldexp(1.0, -9), 1e-15);
      EXPECT_EQ(d->ZeroThreshold(), 0.001);
    } else {
      EXPECT_EQ(s->ZeroThreshold(), 0.001);
      EXPECT_NEAR(d->ZeroThreshold(), std::ldexp(1.0, -9), 1e-15);
    }
    // The widened point gives up 1 + 2 + 3, and the sum is the same whichever side it was.
    EXPECT_EQ(s->ZeroCount(), 6u);
    // One point keeps 1, 2, 3, 4 and the widened one just its last 4, so the merge gives 8 in the
    // top bucket and still starts at -12.
    EXPECT_EQ(Trim(s->Positive().BucketCounts().AsRaw()), (std::vector<uint64_t>{1, 2, 3, 8}));
    EXPECT_EQ(s->Positive().Offset(), -12);
  }
  // A NaN threshold differs from everything and widens without failing.
  auto s = tmetric::NewExponentialHistogramDataPoint();
  auto d = tmetric::NewExponentialHistogramDataPoint();
  s->SetZeroThreshold(kNaN);
  d->SetZeroThreshold(kNaN);
  Put(s->Positive(), {0, {1}});
  Put(d->Positive(), {0, {2}});
  EXPECT_FALSE(add.Exponential(*s, *d));
  // A NaN width maps to the lowest possible index, so no bucket falls into the zero range and the
  // counts 1 and 2 simply add.
  EXPECT_EQ(Total(*s), 3u);
}

}  // namespace
}  // namespace quarnel::deltatocumulative::data
