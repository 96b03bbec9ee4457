/*
 * Checks ParseQuantity with two tables, one of accepted texts with both rounded results and one of
 * texts that must fail with the full error message.
 */
#include "internal/k8sclient/quantity.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quarnel::k8sclient {
namespace {

TEST(QuantityTest, ParsesEverySuffixKind) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The rows cover rounding up ("1n" gives 1 and 1), negatives rounding toward zero ("-1500m"
  // gives -1) and saturation: "8E" still fits as a whole value, but its thousandths do not.
  struct Case {
    const char* text;
    int64_t value, milli;
  } cases[] = {
      {"0", 0, 0},
      {"100m", 1, 100},
      {"1500m", 2, 1500},
      {"2", 2, 2000},
      {"0.5", 1, 500},
      {"1Ki", 1024, 1024000},
      {"1Gi", 1073741824, 1073741824000},
      {"1.5Gi", 1610612736, 1610612736000},
      {"1e3", 1000, 1000000},
      {"1E-3", 1, 1},
      {"2.5k", 2500, 2500000},
      {"3M", 3000000, 3000000000},
      {"1n", 1, 1},
      {"250u", 1, 1},
      {"+7", 7, 7000},
      {"-1500m", -1, -1500},
      {"-0.0001", 0, 0},
      {".5", 1, 500},
      {"8E", 8000000000000000000, kMax},
      {"16Ei", kMax, kMax},
      {"83873772Ki", 85886742528, 85886742528000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Quantity> q = ParseQuantity(c.text);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(q->Value(), c.value);
    EXPECT_EQ(q->MilliValue(), c.milli);
  }
  // 1.5 and -0.25 are exact in binary, so these inputs have exact expected doubles.
  EXPECT_DOUBLE_EQ(ParseQuantity("1.5Gi")->AsDouble(), 1610612736.0);
  EXPECT_DOUBLE_EQ(ParseQuantity("-250m")->AsDouble(), -0.25);
}

TEST(QuantityTest, RefusesMalformedText) {
  // Near misses of the accepted forms: wrong case ("1mi", "1K"), an exponent without digits
  // ("1e+") or with five of them, and a mantissa of 37 digits, one over the limit.
  for (const char* text : {"", "m", "1.2.3", "1Mi5", "12 ", "1mi", "1e", "1e+", "1ee3", "--1", "1K", "0x10", "1e99999",
                           "1234567890123456789012345678901234567"}) {
    SCOPED_TRACE(text);
    Result<Quantity> q = ParseQuantity(text);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Message(), "invalid quantity " + Quote(text));
  }
}

}  // namespace
}  // namespace quarnel::k8sclient
