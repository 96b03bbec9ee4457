/*
 * Feeds the calculator hand-made readings and collects what it records, to check the shares and
 * what happens when the set of CPUs changes.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/ucal/ucal.h"

#include <gtest/gtest.h>

namespace quarnel::ucal {
namespace {

hoststats::CPUTimes T(std::string cpu, double user, double idle) {
  hoststats::CPUTimes t;
  t.cpu = std::move(cpu);
  t.user = user;
  t.idle = idle;
  t.guest = 1000;  // never part of the sum
  return t;
}

TEST(CPUUtilization, SharesOfTheCPUsOwnTime) {
  CPUUtilizationCalculator c;
  std::vector<CPUUtilization> got;
  auto rec = [&](uint64_t, const CPUUtilization& u) { got.push_back(u); };
  ASSERT_FALSE(c.CalculateAndRecord(1, {T("cpu0", 10, 10), T("cpu1", 5, 5)}, rec));
  EXPECT_TRUE(got.empty());
  // cpu0 gains 3 user and 1 idle, 4 in all, hence 0.75 and 0.25. Results follow the order of the
  // previous reading, and cpu2 has no earlier entry, so two are recorded.
  ASSERT_FALSE(c.CalculateAndRecord(2, {T("cpu1", 5, 5), T("cpu0", 13, 11), T("cpu2", 1, 1)}, rec));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cpu, "cpu0");
  EXPECT_DOUBLE_EQ(got[0].user, 0.75);
  EXPECT_DOUBLE_EQ(got[0].idle, 0.25);
  EXPECT_EQ(got[1].cpu, "cpu1");  // identical readings: all zero
  EXPECT_EQ(got[1].user, 0);
  EXPECT_EQ(got[1].idle, 0);
}

TEST(CPUUtilization, AnOfflineCPUFailsOnceThenTheNewSetIsUsed) {
  CPUUtilizationCalculator c;
  std::vector<CPUUtilization> got;
  auto rec = [&](uint64_t, const CPUUtilization& u) { got.push_back(u); };
  ASSERT_FALSE(c.CalculateAndRecord(1, {T("cpu0", 1, 1), T("cpu1", 1, 1)}, rec));
  Error err = c.CalculateAndRecord(2, {T("cpu0", 2, 2)}, rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "getting time for cpu cpu1: cpu cpu1 : cannot find CPUTimes for cpu");
  EXPECT_TRUE(Is(err, ErrTimeStatNotFound()));
  // cpu0 was recorded before cpu1 failed the call, so it has to be dropped here.
  got.clear();
  // Compared with the second reading: user gains 1 and idle 2, so user's share is 1/3.
  ASSERT_FALSE(c.CalculateAndRecord(3, {T("cpu0", 3, 4)}, rec));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].user, 1.0 / 3, 1e-12);
}

}  // namespace
}  // namespace quarnel::ucal
