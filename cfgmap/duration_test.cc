/*
 * Checks that ParseDuration and FormatDuration are exact at both ends of the int64 range, and that
 * parsing refuses the first value past each end.
 */
#include "cfgmap/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarnel::cfgmap {
namespace {

// The parser's own kMax is one more than this: it is the magnitude of kMin.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The int64 limits are reachable in any unit spelling, and one past them is
// refused in every spelling.
TEST(DurationTest, Int64Limits) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case ok[] = {
      {"9223372036854775807ns", kMax},     {"-9223372036854775808ns", kMin},    {"+9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},  {"-2562047h47m16.854775808s", kMin}, {"9223372036854775us807ns", kMax},
      {"922337203685477580ns", kMax / 10},
  };
  for (const Case& c : ok) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want) << c.text;
  }
  // 18446744073709551616 is 2^64, which would wrap to 0 in a uint64_t, and
  // "9223372036854775807ns1ns" passes the limit only once its two parts are added.
  for (const char* text : {"9223372036854775808ns", "-9223372036854775809ns", "92233720368547758070ns",
                           "2562047h47m16.854775808s", "-2562047h47m16.854775809s", "9223372036854775807ns1ns",
                           "18446744073709551616ns", "99999999999999999999999h"}) {
    Result<Duration> d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    // The message is the bare error; the hint attached to it must not show up here.
    EXPECT_EQ(d.error().Message(), "time: invalid duration " + Quote(text));
  }
  EXPECT_EQ(FormatDuration(Duration(kMax)), "2562047h47m16.854775807s");
  EXPECT_EQ(FormatDuration(Duration(kMin)), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace quarnel::cfgmap
