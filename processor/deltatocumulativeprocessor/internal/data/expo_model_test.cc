// The exponential addition against a small Python model of the bucket
// rules (expo_model.py), on random point pairs: offsets near both ends of the
// 32-bit range, NaN and odd zero thresholds, differing scales.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "processor/deltatocumulativeprocessor/internal/data/add.h"

namespace quarnel::deltatocumulative::data {
namespace {

using P = tmetric::ExponentialHistogramDataPoint;

// Hexadecimal notation carries a double through text without rounding. NaN is spelled out so that
// its sign does not reach the output.
std::string Hex(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Writes scale, zero threshold, zero count and count, then offset, length and counts of the
// positive and the negative set. The length tells a reader where each list ends, and the
// comparison below relies on the threshold being field 1.
void Write(std::ostream& os, const P& p) {
  os << p.Scale() << ' ' << Hex(p.ZeroThreshold()) << ' ' << p.ZeroCount() << ' ' << p.Count();
  for (auto b : {p.Positive(), p.Negative()}) {
    os << ' ' << b.Offset() << ' ' << b.BucketCounts().Len();
    for (uint64_t c : b.BucketCounts().AsRaw()) os << ' ' << c;
  }
}

// Fills p with a scale from -4 to 7 and unrelated counts: the total is drawn on its own and need
// not match the buckets.
void Random(std::mt19937_64& rng, const P& p) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  p.SetScale(static_cast<int32_t>(pick(12)) - 4);
  const double zts[] = {0, 0, 0.001, std::nan(""), 1e-300, 2.5, 1024, -1};
  p.SetZeroThreshold(zts[pick(8)]);
  p.SetZeroCount(pick(5));
  p.SetCount(pick(100));
  for (auto b : {p.Positive(), p.Negative()}) {
    // Held in 64 bits while it is computed. Near the upper end, the offset plus up to 199 counts
    // can pass the 32-bit range, which is the case wanted here.
    int64_t off;
    switch (pick(4)) {
      case 0: off = INT32_MIN + static_cast<int64_t>(pick(300)); break;
      case 1: off = INT32_MAX - static_cast<int64_t>(pick(300)); break;
      default: off = static_cast<int64_t>(pick(400)) - 200;
    }
    b.SetOffset(static_cast<int32_t>(off));
    std::vector<uint64_t> counts(pick(200));
    for (auto& c : counts) c = pick(3) == 0 ? 0 : pick(50);
    b.BucketCounts().FromRaw(counts);
  }
}

TEST(ExpoModelTest, AdditionMatchesTheModel) {
  const char* src = std::getenv("QUARNEL_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  std::string model = std::string(src) + "/processor/deltatocumulativeprocessor/internal/data/expo_model.py";
  std::string in = ::testing::TempDir() + "expo_model_in.txt";
  std::string out = ::testing::TempDir() + "expo_model_out.txt";

  // The fixed seed gives the same pairs on every run, so a reported case number can be reproduced.
  std::mt19937_64 rng(49);
  constexpr int kCases = 400;
  std::vector<std::string> want_cpp;
  {
    // The inner scope closes and flushes the input file before the model reads it.
    std::ofstream f(in);
    for (int i = 0; i < kCases; ++i) {
      auto s = tmetric::NewExponentialHistogramDataPoint();
      auto d = tmetric::NewExponentialHistogramDataPoint();
      Random(rng, *s);
      Random(rng, *d);
      // Both points are written before the addition, because the adder accumulates into s in
      // place.
      Write(f, *s);
      f << ' ';
      Write(f, *d);
      f << '\n';
      Adder add;
      EXPECT_FALSE(add.Exponential(*s, *d));
      std::ostringstream got;
      Write(got, *s);
      want_cpp.push_back(got.str());
    }
  }
  std::string cmd = "python3 " + model + " < " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::string line;
  int i = 0;
  while (std::getline(f, line) && i < kCases) {
    // The model prints Python's hexadecimal floats; compare the parsed values.
    std::istringstream a(line), b(want_cpp[i]);
    std::string ta, tb;
    int field = 0;
    while (a >> ta && b >> tb) {
      // The threshold is compared as a number, with NaN equal to NaN, since the two sides may
      // spell the same double differently. The remaining fields are integers and must match as
      // text.
      if (field == 1) {
        double da = std::strtod(ta.c_str(), nullptr), db = std::strtod(tb.c_str(), nullptr);
        EXPECT_TRUE((std::isnan(da) && std::isnan(db)) || da == db) << "case " << i << ": " << ta << " vs " << tb;
      } else {
        ASSERT_EQ(ta, tb) << "case " << i << " field " << field << "\nmodel: " << line << "\nadder: " << want_cpp[i];
      }
      ++field;
    }
    EXPECT_FALSE(a >> ta) << "case " << i;
    ++i;
  }
  // Catches a model that printed fewer lines than there were pairs.
  EXPECT_EQ(i, kCases);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace quarnel::deltatocumulative::data
