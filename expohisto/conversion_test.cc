/*
 * Checks the scale mappings and the histogram conversion, mostly by running rows of inputs with
 * known answers. The larger tables are filled from .inc files, and the rest are written out next
 * to the test that uses them. A conversion case becomes an ExpPoint, passes through ToExplicit
 * with bounds and a mode, and its explicit counts or error message are compared with the wanted
 * ones. ExpBuckets holds only a span, so the vector behind each point has to outlive the call.
 * Results are asserted to be ok, or not ok, before most reads of their value or message.
 */
#include "expohisto/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "expohisto/mapping.h"

namespace quarnel::expohisto {
namespace {

struct IndexCase {
  int32_t scale;
  double value;
  int32_t index;
};
struct BoundaryCase {
  int32_t scale;
  int32_t index;
  double boundary;
  bool fails;
};

// One .inc file feeds both tables: with the macro defined around the include it has to yield
// IndexCase rows, and without it, BoundaryCase rows. Undefining the macro before the second
// include is what switches the contents.
const std::vector<IndexCase> kIndexCases = {
#define QUARNEL_EXPOHISTO_INDEX_CASES
#include "expohisto/mapping_cases.inc"
#undef QUARNEL_EXPOHISTO_INDEX_CASES
};
const std::vector<BoundaryCase> kBoundaryCases = {
#include "expohisto/mapping_cases.inc"
};

// The logarithm mappings are made on first use from any task: every task
// gets the one mapping of a scale, and the conversions agree with a serial run.
TEST(ExpoHistoMapping, ConcurrentFirstUse) {
  // The counts add up to 36, the value given as the point's count below; ToExplicit rejects a
  // point whose count and buckets disagree.
  const std::vector<uint64_t> counts = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<double> bounds = {1, 1.01, 1.1, 2};
  auto convert = [&](int32_t scale) {
    ExpPoint p{.count = 36, .scale = scale, .positive = {0, counts}, .negative = {}};
    return *ToExplicit(p, bounds, "uniform");
  };
  // Both outer vectors get their eight slots before a thread starts, and task t writes only to
  // slot t, so the results need no lock.
  std::vector<std::vector<const Mapping*>> seen(8);
  std::vector<std::vector<std::vector<uint64_t>>> got(8);
  std::vector<std::thread> tasks;
  for (size_t t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      // Every task walks the scales in the same order, so first uses of one scale tend to
      // coincide. NewMapping comes before the conversion, which needs the same mapping.
      for (int32_t s = kMaxScale; s >= 1; --s) {
        seen[t].push_back(*NewMapping(s));
        got[t].push_back(convert(s));
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  for (size_t t = 0; t < 8; ++t) {
    for (int32_t s = kMaxScale; s >= 1; --s) {
      // Undoes the descending walk: scale 20 was pushed first and sits at position 0, scale 1 at
      // position 19.
      const size_t i = static_cast<size_t>(kMaxScale - s);
      EXPECT_EQ(seen[t][i], *NewMapping(s));
      EXPECT_EQ(got[t][i], convert(s)) << "scale " << s;
    }
  }
}

// Against 2^(i * 2^-s) in 60 decimal digits: exact at scales up to 0; above,
// exp(i * ln2 * 2^-s) carries the rounding of its argument, |i| * 2^-s * ln2
// times the double epsilon, plus a few units of its own.
TEST(ExpoHistoMapping, IndexesAndBoundariesAgainstExactValues) {
  for (const IndexCase& c : kIndexCases) {
    Result<const Mapping*> m = MappingForScale(c.scale);
    ASSERT_TRUE(m.ok()) << c.scale;
    EXPECT_EQ((*m)->Scale(), c.scale);
    EXPECT_EQ((*m)->MapToIndex(c.value), c.index) << "scale " << c.scale << " value " << c.value;
  }
  for (const BoundaryCase& c : kBoundaryCases) {
    Result<const Mapping*> m = MappingForScale(c.scale);
    ASSERT_TRUE(m.ok());
    Result<double> b = (*m)->LowerBoundary(c.index);
    if (c.fails) {
      ASSERT_FALSE(b.ok()) << "scale " << c.scale << " index " << c.index;
      // The sign of the index tells which end was passed: a failing negative index lies below the
      // smallest boundary, any other above the largest.
      EXPECT_EQ(b.error().Message(), c.index < 0 ? "underflow" : "overflow");
      continue;
    }
    ASSERT_TRUE(b.ok()) << "scale " << c.scale << " index " << c.index << ": " << b.error().Message();
    if (c.scale <= 0) {
      // A power of two with a whole exponent is exact in a double, so no tolerance is allowed
      // here.
      EXPECT_EQ(*b, c.boundary) << "scale " << c.scale << " index " << c.index;
    } else {
      // An absolute error in the argument of exp becomes a relative error of the result, hence the
      // factor c.boundary in the tolerance. At scale 1, index 3 the argument is 3 * ln2 / 2, about
      // 1.04, which allows about 5.04 epsilons relative to 2^1.5.
      const double arg = std::abs(c.index) * std::ldexp(std::log(2.0), -c.scale);
      const double tol = (arg + 4) * std::numeric_limits<double>::epsilon() * c.boundary;
      EXPECT_NEAR(*b, c.boundary, tol) << "scale " << c.scale << " index " << c.index;
    }
  }
}

TEST(ExpoHistoMapping, ScalesOutsideTheRangeFail) {
  // The limits are probed one step outside, at -11 and 21. Scale 0 is valid for MappingForScale
  // but not for NewMapping, which starts at 1.
  EXPECT_EQ(MappingForScale(-11).error().Message(), "scale too low");
  EXPECT_EQ(MappingForScale(21).error().Message(), "scale out of bounds");
  EXPECT_EQ(NewMapping(0).error().Message(), "scale out of bounds");
  // The cache hands out one mapping per scale.
  EXPECT_EQ(*NewMapping(7), *NewMapping(7));
}

struct ConversionCase {
  int32_t scale;
  uint64_t zero_count;
  double zero_threshold;
  int32_t positive_offset;
  std::vector<uint64_t> positive;
  int32_t negative_offset;
  std::vector<uint64_t> negative;
  std::vector<double> bounds;
  std::string mode;
  // Numbers the injected generator returns, in this order.
  std::vector<uint64_t> draws;
  // One count more than there are bounds; the last one is for values above the last bound.
  std::vector<uint64_t> want;
};

const std::vector<ConversionCase> kConversionCases = {
#include "expohisto/conversion_cases.inc"
};

// Derives the point's count from the zero count and both signs' buckets, so that a table row
// cannot fail the count check by a wrong sum.
uint64_t Total(const ConversionCase& c) {
  uint64_t n = c.zero_count;
  for (uint64_t v : c.positive) n += v;
  for (uint64_t v : c.negative) n += v;
  return n;
}

// Every mode at every scale from -10 to 20, bounds inside and on bucket
// edges, and the random mode with the generator's draws injected (each
// interval that spans several explicit buckets takes one draw).
TEST(ExpoHistoConversion, CountsAgainstExactArithmetic) {
  for (const ConversionCase& c : kConversionCases) {
    ExpPoint p{.count = Total(c),
               .scale = c.scale,
               .zero_count = c.zero_count,
               .zero_threshold = c.zero_threshold,
               .positive = {c.positive_offset, c.positive},
               .negative = {c.negative_offset, c.negative}};
    size_t drawn = 0;
    // After the listed draws the lambda returns a fixed number, a third of the 64-bit range, and
    // no longer advances drawn. It captures by reference, so drawn shows afterwards how many
    // listed draws were taken.
    Random64 random = [&] { return drawn < c.draws.size() ? c.draws[drawn++] : ~uint64_t{0} / 3; };
    Result<std::vector<uint64_t>> got = ToExplicit(p, c.bounds, c.mode, random);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << "scale " << c.scale << " mode " << c.mode << " positive offset " << c.positive_offset;
    // Holds only if the conversion consumed every draw the case lists; a skipped draw would shift
    // the later ones to the wrong interval.
    EXPECT_EQ(drawn, c.draws.size()) << "scale " << c.scale;
  }
}

TEST(ExpoHistoConversion, RandomModeRoundsUpByTheFractionalPart) {
  // Count 3 over (8, 16], a quarter at or below 10: 0.75 rounds up when the
  // draw carries the low half of 3 * 2^62, that is for draws from 2^62.
  const std::vector<uint64_t> counts = {3};
  const std::vector<double> bounds = {0, 10};
  // Scale 0 and offset 3 give the range (2^3, 2^4]. The bound 10 cuts it at (10 - 8) / (16 - 8) =
  // 0.25, so 0.75 of the 3 counts belongs at or below 10.
  ExpPoint p{.count = 3, .positive = {3, counts}, .negative = {}};
  int up = 0;
  constexpr int kDraws = 4096;
  for (int i = 0; i < kDraws; ++i) {
    // 4096 steps of 2^52 cover the 64-bit range evenly; the last draw is 4095 * 2^52, so the shift
    // never overflows.
    const uint64_t r = uint64_t(i) << 52;
    Result<std::vector<uint64_t>> got = ToExplicit(p, bounds, "random", [r] { return r; });
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(*got == (std::vector<uint64_t>{0, 1, 2}) || *got == (std::vector<uint64_t>{0, 0, 3}));
    up += (*got)[1];
  }
  // The 1024 draws below 2^62 round down to 0 and the other 3072 round up to 1. With evenly spaced
  // draws the tally is exact, not an estimate.
  EXPECT_EQ(up, kDraws * 3 / 4);
  // Without an injected generator the thread's own draws are used.
  Result<std::vector<uint64_t>> got = ToExplicit(p, bounds, "random");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], 0u);
  // The thread's own draw may round either way, so only the sum is fixed.
  EXPECT_EQ((*got)[1] + (*got)[2], 3u);
}

TEST(ExpoHistoConversion, RoundedPrefix) {
  constexpr uint64_t kUp = ~uint64_t{0};
  // 3 * 0.25 = 0.75 goes up to 1 with the largest offset and down to 0 with offset 0. 4 * 0.25 is
  // whole, so it stays 1 with either.
  EXPECT_EQ(RoundedPrefix(3, kUp, 0.25), 1u);
  EXPECT_EQ(RoundedPrefix(4, kUp, 0.25), 1u);
  EXPECT_EQ(RoundedPrefix(4, 0, 0.25), 1u);
  EXPECT_EQ(RoundedPrefix(3, 0, 0.25), 0u);
  EXPECT_EQ(RoundedPrefix(7, kUp, 0), 0u);
  EXPECT_EQ(RoundedPrefix(7, kUp, -1), 0u);
  EXPECT_EQ(RoundedPrefix(7, kUp, std::nan("")), 0u);
  EXPECT_EQ(RoundedPrefix(7, 0, 1), 7u);
  // Half of 2^64 - 1 is 2^63 - 0.5, which rounds up to 2^63. Forming the product takes more than
  // 64 bits.
  EXPECT_EQ(RoundedPrefix(kUp, kUp, 0.5), uint64_t{1} << 63);
  // Just below 1: q = 2^64 - 2^11, and count * q rounds up to q.
  EXPECT_EQ(RoundedPrefix(kUp, kUp, std::nextafter(1.0, 0.0)), kUp - 2047);
}

TEST(ExpoHistoConversion, Errors) {
  const std::vector<uint64_t> one = {1};
  const std::vector<uint64_t> two = {1, 1};
  const std::vector<double> b = {1, 10};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ExpPoint p;
    std::vector<double> bounds;
    std::string mode;
    std::string want;
  };
  // The points hold spans into one and two, which therefore have to outlive this table. In the
  // overflow case 2^64 - 1 zeros plus one count wrap to 0, which equals the stated count, so
  // comparing totals alone would miss it. Index -1024 fails because the lowest index at scale 0 is
  // -1023.
  const std::vector<Case> cases = {
      {{}, {}, "upper", "explicit bounds cannot be empty"},
      {{}, {1, std::nan("")}, "upper", "explicit bound 1 is NaN"},
      {{}, {1, 1}, "upper", "explicit bounds are not strictly increasing at index 1: 1 <= 1"},
      {{}, {0.5, 2e6, 3}, "upper", "explicit bounds are not strictly increasing at index 2: 3 <= 2e+06"},
      {{}, b, "Uniform", "invalid distribution \"Uniform\""},
      {{}, b, "", "invalid distribution \"\""},
      {{.zero_threshold = -1, .positive = {}, .negative = {}}, b, "upper", "invalid zero threshold: -1"},
      {{.zero_threshold = inf, .positive = {}, .negative = {}}, b, "upper", "invalid zero threshold: +Inf"},
      {{.zero_threshold = std::nan(""), .positive = {}, .negative = {}}, b, "upper", "invalid zero threshold: NaN"},
      {{.scale = -11, .positive = {}, .negative = {}},
       b,
       "upper",
       "invalid exponential histogram scale -11: scale too low"},
      {{.scale = 21, .positive = {}, .negative = {}},
       b,
       "upper",
       "invalid exponential histogram scale 21: scale out of bounds"},
      {{.count = 3, .positive = {0, two}, .negative = {}},
       b,
       "upper",
       "source histogram count 3 does not match bucket count 2"},
      {{.count = 0, .zero_count = ~uint64_t{0}, .positive = {0, one}, .negative = {}},
       b,
       "upper",
       "source histogram bucket count overflow"},
      // Bucket 1023 of scale 0 ends at 2^1024: only the outermost bucket may
      // end at the largest double instead.
      {{.count = 2, .positive = {1023, two}, .negative = {}},
       b,
       "upper",
       "positive buckets: bucket boundary index 1024: overflow"},
      {{.count = 2, .positive = {}, .negative = {1023, two}},
       b,
       "upper",
       "negative buckets: bucket boundary index 1024: overflow"},
      {{.count = 1, .positive = {-1024, one}, .negative = {}},
       b,
       "upper",
       "positive buckets: bucket boundary index -1024: underflow"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint64_t>> got = ToExplicit(c.p, c.bounds, c.mode);
    // A conversion that succeeds has no message to compare, so the test stops here and names the
    // error it expected.
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ExpoHistoConversion, OutermostBucketsEndAtTheLargestDouble) {
  const std::vector<uint64_t> one = {1};
  const std::vector<double> bounds = {-1e308, 0, 1e308};
  ExpPoint pos{.count = 1, .positive = {1023, one}, .negative = {}};
  EXPECT_EQ(*ToExplicit(pos, bounds, "upper"), (std::vector<uint64_t>{0, 0, 0, 1}));
  // (2^1023, max]: the midpoint, about 1.35e308, lies above 1e308.
  EXPECT_EQ(*ToExplicit(pos, bounds, "midpoint"), (std::vector<uint64_t>{0, 0, 0, 1}));
  // (-max, -2^1023]: the upper end lies above -1e308, the midpoint below.
  ExpPoint neg{.count = 1, .positive = {}, .negative = {1023, one}};
  // The bucket's upper end is -2^1023, about -8.99e307, which falls in (-1e308, 0]; its midpoint,
  // about -1.35e308, falls in the first explicit bucket.
  EXPECT_EQ(*ToExplicit(neg, bounds, "upper"), (std::vector<uint64_t>{0, 1, 0, 0}));
  EXPECT_EQ(*ToExplicit(neg, bounds, "midpoint"), (std::vector<uint64_t>{1, 0, 0, 0}));
}

TEST(ExpoHistoConversion, ExplicitCountOverflowFails) {
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const std::vector<uint64_t> counts = {kHalf, kHalf};
  // Both buckets land in the last explicit bucket: 2^64 does not fit.
  ExpPoint p{.count = 0, .positive = {2, counts}, .negative = {}};
  // 2^63 + 2^63 wraps to 0, the very count the point states, so the overflow has to be detected
  // while adding.
  Result<std::vector<uint64_t>> got = ToExplicit(p, std::vector<double>{1}, "upper");
  // The total wraps first.
  EXPECT_EQ(got.error().Message(), "source histogram bucket count overflow");
  // The largest count that fits must come through whole; a detour through double would round 2^64
  // - 1 to 2^64.
  const std::vector<uint64_t> big = {~uint64_t{0}};
  ExpPoint q{.count = ~uint64_t{0}, .positive = {2, big}, .negative = {}};
  EXPECT_EQ(*ToExplicit(q, std::vector<double>{1}, "uniform"), (std::vector<uint64_t>{0, ~uint64_t{0}}));
}

TEST(ExpoHistoConversion, FormatShortest) {
  // The pairs 1e-05 and 0.0001, and 999999 and 1e6, sit on either side of the switches to exponent
  // form. Exponents have at least two digits.
  const std::vector<std::pair<double, std::string>> cases = {{1, "1"},
                                                             {0.5, "0.5"},
                                                             {99.9, "99.9"},
                                                             {1e-05, "1e-05"},
                                                             {0.0001, "0.0001"},
                                                             {999999, "999999"},
                                                             {1e6, "1e+06"},
                                                             {1.5e300, "1.5e+300"},
                                                             {-3, "-3"},
                                                             {0, "0"},
                                                             {std::numeric_limits<double>::infinity(), "+Inf"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatShortest(v), want) << want;
}

}  // namespace
}  // namespace quarnel::expohisto
