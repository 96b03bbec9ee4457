/*
 * Checks the bucket arithmetic against small tables worked out by hand. Plain offset-and-count
 * sets are put into the positive or negative buckets of fresh points, one operation changes them
 * in place, and the result is read back and compared as offset plus full count list, so trailing
 * zeros matter as much as the counts. Preconditions are tested by catching the abort and comparing
 * its text. Many cases sit at the ends of the 32-bit offset range, where an index can be valid
 * although no offset can hold it.
 */
#include "processor/deltatocumulativeprocessor/internal/data/expo/expo.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "internal/base/misuse.h"

namespace quarnel::deltatocumulative::expo {
namespace {

using Counts = std::vector<uint64_t>;

struct Set {
  int32_t offset;
  Counts counts;
  friend bool operator==(const Set&, const Set&) = default;
};

std::ostream& operator<<(std::ostream& os, const Set& s) {
  os << "offset " << s.offset << " counts [";
  for (uint64_t c : s.counts) os << c << ",";
  return os << "]";
}

// Standalone points: the positive set of each holds one bucket set.
struct Sets {
  // The bucket and point views used in the tests are taken from these two owners, so a Sets has to
  // stay alive as long as its views are used. The tables build a fresh one per case so that no
  // counts carry over.
  tdata::Owned<DataPoint> a = tmetric::NewExponentialHistogramDataPoint();
  tdata::Owned<DataPoint> b = tmetric::NewExponentialHistogramDataPoint();
};

void Put(Buckets b, const Set& s) {
  b.SetOffset(s.offset);
  b.BucketCounts().FromRaw(s.counts);
}

Set Get(Buckets b) { return {b.Offset(), b.BucketCounts().AsRaw()}; }

// Runs f and returns the message of the abort it raises. The fixed text for a normal return makes
// a missing abort show up as a plain string mismatch; exceptions of other types pass through.
template <class F>
std::string AbortText(F&& f) {
  try {
    f();
  } catch (const MisuseError& e) {
    return e.what();
  }
  return "no abort";
}

TEST(ExpoTest, AbsAndSlice) {
  Sets s;
  Buckets b = s.a->Positive();
  Put(b, {3, {1, 2, 3, 4}});
  Absolute abs(b);
  EXPECT_EQ(abs.Abs(2), 0u);
  EXPECT_EQ(abs.Abs(3), 1u);
  EXPECT_EQ(abs.Abs(6), 4u);
  EXPECT_EQ(abs.Abs(7), 0u);
  EXPECT_EQ(abs.Abs(std::numeric_limits<int64_t>::min() / 2), 0u);

  // The set covers 3 up to but not including 7. Both 5 and 4 lie inside it, so only the order of
  // the arguments can fail here, while the next two calls each break one end.
  EXPECT_EQ(AbortText([&] { abs.Slice(5, 4); }), "bad bounds: must be from<=to (got 5<=4)");
  EXPECT_EQ(AbortText([&] { abs.Slice(2, 5); }), "2:5 is out of bounds for 3:7");
  EXPECT_EQ(AbortText([&] { abs.Slice(4, 8); }), "4:8 is out of bounds for 3:7");
  // Indices 4 and 5 are list positions 1 and 2, which leaves counts 2 and 3 and moves the offset
  // to 4. This also shows that the aborted calls above left the set whole.
  abs.Slice(4, 6);
  EXPECT_EQ(Get(b), (Set{4, {2, 3}}));
}

TEST(ExpoTest, Collapse) {
  struct Case {
    Set in, out;
  };
  // Halving rounds towards minus infinity: indices -3, -2, -1 go to -2, -1, -1, giving 1 and 2 at
  // offset -2. With an odd offset the first bucket has no partner, so 1, 2, 3, 4 go to 0, 1, 1, 2.
  // In the last case 2^31-1 and 2^31 land in different buckets, so both counts survive unmerged.
  const Case cases[] = {
      {{0, {1, 1, 1, 1, 1, 1}}, {0, {2, 2, 2, 0, 0, 0}}},
      {{1, {1, 1, 1, 1}}, {0, {1, 2, 1, 0}}},
      {{-3, {1, 1, 1}}, {-2, {1, 2, 0}}},
      {{5, {}}, {2, {}}},
      {{-1, {4}}, {-1, {4}}},
      {{0, {1, 2, 3}}, {0, {3, 3, 0}}},
      {{std::numeric_limits<int32_t>::min(), {1, 2}}, {std::numeric_limits<int32_t>::min() / 2, {3, 0}}},
      {{std::numeric_limits<int32_t>::max(), {1, 2}}, {(std::numeric_limits<int32_t>::max() - 1) / 2, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Sets s;
    Put(s.a->Positive(), c.in);
    Collapse(s.a->Positive());
    EXPECT_EQ(Get(s.a->Positive()), c.out);
  }
}

TEST(ExpoTest, DownscaleRepeatsCollapseAndStopsAtTheFixedPoint) {
  const Set sets[] = {
      {0, {1, 2, 3, 4, 5, 6, 7}},
      {-77, {9, 0, 0, 3, 1}},
      {std::numeric_limits<int32_t>::max(), {1, 0, 5}},
      {std::numeric_limits<int32_t>::min(), {7, 7}},
  };
  for (const Set& in : sets) {
    SCOPED_TRACE(::testing::PrintToString(in));
    // Zero steps checks that equal scales are accepted, and 70 and 200 lie beyond the 64 collapses
    // after which Downscale stops.
    for (int steps : {0, 1, 3, 70, 200}) {
      Sets s;
      Put(s.a->Positive(), in);
      Put(s.b->Positive(), in);
      Downscale(s.a->Positive(), 20, 20 - steps);
      for (int i = 0; i < steps; ++i) Collapse(s.b->Positive());
      EXPECT_EQ(Get(s.a->Positive()), Get(s.b->Positive())) << steps << " steps";
    }
    // Billions of scales apart: as cheap as the fixed point.
    Sets s;
    Put(s.a->Positive(), in);
    Put(s.b->Positive(), in);
    Downscale(s.a->Positive(), std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min());
    // 200 plain collapses can stand in for the full distance because a 32-bit offset has long
    // settled at 0 or -1 by then, and further halving changes nothing.
    for (int i = 0; i < 200; ++i) Collapse(s.b->Positive());
    EXPECT_EQ(Get(s.a->Positive()), Get(s.b->Positive()));
  }
  Sets s;
  EXPECT_EQ(AbortText([&] { Downscale(s.a->Positive(), 1, 3); }), "cannot upscale without introducing error (1 -> 3)");
}

TEST(ExpoTest, Merge) {
  struct Case {
    const char* name;
    Set a, b, want;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // In the first case the non-zero counts lie at 1, 2 and at 2, 5, so the result runs from 1 to 5
  // with 2+3 at index 2. Trimming applies only when both sets hold counts: merging with an empty
  // set keeps the other one's zeros. When everything is zero, the offset becomes the larger upper
  // end, here 4, unless that exceeds the largest offset.
  const Case cases[] = {
      {"overlap, zeros trimmed", {0, {0, 1, 2}}, {2, {3, 0, 0, 4}}, {1, {1, 5, 0, 0, 4}}},
      {"into empty copies", {7, {}}, {2, {0, 3, 0}}, {2, {0, 3, 0}}},
      {"empty b changes nothing", {1, {0, 2, 0}}, {9, {}}, {1, {0, 2, 0}}},
      {"disjoint keeps the inner gap", {-2, {1}}, {2, {1}}, {-2, {1, 0, 0, 0, 1}}},
      {"all zero ends empty at the upper end", {0, {0, 0}}, {3, {0}}, {4, {}}},
      {"wrapping addition", {0, {~uint64_t{0}}}, {0, {2}}, {0, {1}}},
      {"first count above the largest offset", {kMax, {0, 5}}, {kMax, {0, 1}}, {kMax, {0, 6}}},
      {"all zero above the largest offset", {kMax, {0, 0}}, {kMax, {0}}, {kMax, {}}},
      {"far apart at the extremes", {kMin, {1}}, {kMin + 2, {1}}, {kMin, {1, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sets s;
    Put(s.a->Positive(), c.a);
    Put(s.b->Positive(), c.b);
    Merge(s.a->Positive(), s.b->Positive());
    EXPECT_EQ(Get(s.a->Positive()), c.want);
    EXPECT_EQ(Get(s.b->Positive()), c.b);
  }
}

TEST(ExpoTest, Limit) {
  struct Case {
    const char* name;
    int64_t maximum, scale;
    Set a, b;
    int64_t want;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  Counts wide(200, 0);
  wide.front() = 1;
  wide.back() = 1;
  // The wide set has counts at 0 and 199, a span of 200; one halving gives 0 and 99, which fits
  // 160. The extreme offsets still span 256 buckets after 24 halvings (-128 to 127) and 128 after
  // 25 (-64 to 63), hence -25.
  const Case cases[] = {
      {"span 0..200 halves once", 160, 5, {0, wide}, {0, {}}, 4},
      {"fits", 160, 5, {0, {1, 1}}, {100, {1}}, 5},
      {"empty set's offset does not widen", 160, 5, {0, {}}, {1000, {1}}, 5},
      {"zeros at both ends skipped", 2, 3, {-1000, {0, 0, 1}}, {-997, {1, 0, 0, 0}}, 3},
      {"extreme offsets", 160, 0, {kMin, {1}}, {kMax, {1}}, -25},
      {"below the 32-bit range", 1, kMin, {0, {1}}, {1, {1}}, int64_t{kMin} - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sets s;
    Put(s.a->Positive(), c.a);
    Put(s.b->Positive(), c.b);
    int64_t got = Limit(c.maximum, c.scale, s.a->Positive(), s.b->Positive());
    EXPECT_EQ(got, c.want);
    // Downscaling both to that scale makes the merge fit.
    Downscale(s.a->Positive(), c.scale, got);
    Downscale(s.b->Positive(), c.scale, got);
    Merge(s.a->Positive(), s.b->Positive());
    // Downscale keeps the list length and a merge with an empty set does not trim, so the first
    // case still holds 200 entries here. Only the part up to the last non-zero count has to fit.
    Set m = Get(s.a->Positive());
    while (!m.counts.empty() && m.counts.back() == 0) m.counts.pop_back();
    EXPECT_LE(static_cast<int64_t>(m.counts.size()), c.maximum);
  }
}

TEST(ExpoTest, IdxAndBounds) {
  struct Case {
    int32_t scale;
    double v;
    int64_t want;
  };
  // Upper limits are inclusive, so exact powers belong to the lower bucket: at scale 0 the value 1
  // lies in (0.5, 1], bucket -1, and at scale 3 the value 2 is base^8, the top of bucket 7.
  const Case cases[] = {
      {0, 1, -1}, {0, 3, 1},   {1, 2, 1}, {-1, 4, 0}, {-1, 2, 0},
      {-1, 8, 1}, {-1, 1, -1}, {0, 5, 2}, {3, 2, 7},  {0, 0.75, -1},  // 2^-1 < 0.75 <= 2^0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " value " << c.v);
    Scale s{c.scale};
    int64_t i = s.Idx(c.v);
    EXPECT_EQ(i, c.want);
    auto [lo, up] = s.Bounds(i);
    // The limits are computed in floating point, and several values sit exactly on one, so a small
    // relative slack absorbs rounding.
    EXPECT_LT(lo, c.v * (1 + 1e-12));
    EXPECT_GE(up, c.v * (1 - 1e-12));
  }
  auto [lo, up] = Scale{0}.Bounds(1);
  EXPECT_NEAR(lo, 2, 1e-12);
  EXPECT_NEAR(up, 4, 1e-12);

  // Values without a bucket and extreme scales give saturated indices, never a fault.
  constexpr int64_t kLim = int64_t{1} << 62;
  const double odd[] = {0, -1, std::nan(""), std::numeric_limits<double>::infinity(), 3, 4, 1e-300, 1e300};
  for (int32_t sc : {std::numeric_limits<int32_t>::min(), -70, 0, 60, std::numeric_limits<int32_t>::max()}) {
    for (double v : odd) {
      int64_t i = Scale{sc}.Idx(v);
      EXPECT_LE(i, kLim);
      EXPECT_GE(i, -kLim);
    }
  }
  EXPECT_EQ(Scale{0}.Idx(0), -kLim);
  // The bounds at the extreme scales saturate without a fault.
  EXPECT_EQ(Scale{std::numeric_limits<int32_t>::min()}.Bounds(1).second, std::numeric_limits<double>::infinity());
  // At this scale the base is so close to 1 that a double cannot tell them apart, so both limits
  // are exactly 1.
  EXPECT_EQ(Scale{std::numeric_limits<int32_t>::max()}.Bounds(5), std::make_pair(1.0, 1.0));
  EXPECT_EQ(Scale{0}.Idx(std::numeric_limits<double>::infinity()), kLim);
}

TEST(ExpoTest, WidenZero) {
  Sets s;
  DataPoint dp = *s.a;
  dp.SetScale(0);
  Put(dp.Positive(), {0, {5, 6, 7}});
  Put(dp.Negative(), {-1, {1, 2, 3, 4}});
  // Width 3 lies in bucket 1, which is (2, 4], so every index up to 1 moves: 5+6 from the positive
  // set and 1+2+3 from the negative one. The threshold becomes 4, not 3, because whole buckets
  // move.
  WidenZero(dp, 3);
  EXPECT_EQ(dp.ZeroCount(), 11u + 6u);
  EXPECT_EQ(Get(dp.Positive()), (Set{2, {7}}));
  EXPECT_EQ(Get(dp.Negative()), (Set{2, {4}}));
  EXPECT_NEAR(dp.ZeroThreshold(), 4, 1e-12);

  // Equal width: nothing changes; lower width aborts.
  WidenZero(dp, dp.ZeroThreshold());
  EXPECT_EQ(dp.ZeroCount(), 17u);
  EXPECT_EQ(AbortText([&] { WidenZero(dp, 1); }),
            fmt::format("min must be larger than current threshold ({:f})", dp.ZeroThreshold()));
  dp.SetZeroThreshold(2.5);
  EXPECT_EQ(AbortText([&] { WidenZero(dp, 1); }), "min must be larger than current threshold (2.500000)");
}

TEST(ExpoTest, WidenZeroCostFollowsStoredCounts) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // A width whose bucket lies far above every stored index sums only what is stored.
  Sets s;
  DataPoint dp = *s.a;
  dp.SetScale(20);
  Put(dp.Positive(), {kMin, {1, 2}});
  Put(dp.Negative(), {kMax, {4, 8, 16}});
  WidenZero(dp, std::numeric_limits<double>::infinity());
  EXPECT_EQ(dp.ZeroCount(), 31u);
  // An emptied set is left at its upper end, kMin + 2 here. The negative set would end above the
  // largest offset, so it stays at kMax.
  EXPECT_EQ(Get(dp.Positive()), (Set{kMin + 2, {}}));
  EXPECT_EQ(Get(dp.Negative()), (Set{kMax, {}}));

  // 2^512 is the upper limit of bucket 2^31-1 at scale 22: the cut lies above
  // the largest offset, and a zero stands in for the moved count.
  Sets u;
  DataPoint up = *u.a;
  up.SetScale(22);
  Put(up.Negative(), {kMax - 1, {4, 8, 16}});
  WidenZero(up, std::ldexp(1.0, 512));
  EXPECT_EQ(up.ZeroCount(), 12u);
  EXPECT_EQ(Get(up.Negative()), (Set{kMax, {0, 16}}));

  // A NaN, zero or negative width widens nothing but still leaves a valid point.
  for (double w : {std::nan(""), -1.0}) {
    Sets t;
    DataPoint p = *t.a;
    // A threshold of -5 lets the width -1 past the narrowing check. Neither width has a bucket, so
    // the cut lies far below index 0 and the count stays.
    p.SetZeroThreshold(-5);
    Put(p.Positive(), {0, {1}});
    WidenZero(p, w);
    EXPECT_EQ(p.ZeroCount(), 0u);
    EXPECT_EQ(Get(p.Positive()), (Set{0, {1}}));
  }
}

TEST(ExpoTest, HiLo) {
  Sets s;
  DataPoint a = *s.a, b = *s.b;
  auto thr = [](const DataPoint& p) { return p.ZeroThreshold(); };
  auto scale = [](const DataPoint& p) { return p.Scale(); };
  struct Case {
    double ta, tb;
    bool a_hi;
  };
  const double nan = std::nan("");
  // Ties keep the order (a, b), and two NaN keys count as a tie. A single NaN orders before any
  // number, so its point comes out as the low one.
  const Case cases[] = {{1, 2, false}, {2, 1, true}, {1, 1, true}, {nan, 0, false}, {0, nan, true}, {nan, nan, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ta << " vs " << c.tb);
    a.SetZeroThreshold(c.ta);
    b.SetZeroThreshold(c.tb);
    auto [hi, lo] = HiLo(a, b, thr);
    EXPECT_EQ(hi.GetOrig(), c.a_hi ? a.GetOrig() : b.GetOrig());
    EXPECT_EQ(lo.GetOrig(), c.a_hi ? b.GetOrig() : a.GetOrig());
  }
  // An integer key takes the other branch of HiLo, a plain comparison.
  a.SetScale(1);
  b.SetScale(3);
  EXPECT_EQ(HiLo(a, b, scale).first.GetOrig(), b.GetOrig());
}

}  // namespace
}  // namespace quarnel::deltatocumulative::expo
