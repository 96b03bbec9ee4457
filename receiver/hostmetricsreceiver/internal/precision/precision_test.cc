#include "receiver/hostmetricsreceiver/internal/precision/precision.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarnel::precision {
namespace {

TEST(Precision, Examples) {
  EXPECT_EQ(Scale(1500, 1'000'000), 1.5);
  EXPECT_EQ(RoundRatio(1, 3), 0.3);
  EXPECT_EQ(RoundRatio(1234, 5678), 0.2173);
  EXPECT_EQ(RoundRatio(50, 200), 0.25);
  EXPECT_EQ(Ratio(1, 4), 0.3);  // one decimal; the half rounds away from zero
  EXPECT_EQ(Ratio(750, 1000), 0.75);
  EXPECT_TRUE(std::isinf(Ratio(1, 0)));
  EXPECT_TRUE(std::isnan(Ratio(0, 0)));
}

}  // namespace
}  // namespace quarnel::precision
