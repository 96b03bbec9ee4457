/*
 * Checks the parser and the formatter together by round trip, pins one absolute value, and lists
 * texts that must be refused.
 */
#include "internal/sqldb/timetext.h"

#include <gtest/gtest.h>

namespace quarnel::sqldb {
namespace {

TEST(TimeTextTest, ReadsServerFormsAndWritesRfc3339) {
  struct Case {
    const char* in;
    const char* rfc3339;
  };
  const Case cases[] = {
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05.120000", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02 03:04:05.123456789+02", "2024-01-02T03:04:05.123456789+02:00"},
      {"2024-01-02T03:04:05-05:30", "2024-01-02T03:04:05-05:30"},
      {"1969-12-31 23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2024-01-02 03:04:05+00", "2024-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseSqlTimestamp(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatRfc3339(*t), c.rfc3339);
  }
  // The round trip would also pass if the offset were ignored in both directions, so this pins the
  // instant itself: 01:04:05 UTC, two hours before the clock time in the text.
  EXPECT_EQ(ParseSqlTimestamp("2024-01-02 03:04:05+02")->unix_nanos, 1704157445LL * 1000000000);
}

TEST(TimeTextTest, RefusesOtherText) {
  // Among these are a month out of range, an hour and an offset of one digit, a point without
  // digits and trailing text.
  for (const char* in : {"", "2024-13-01", "2024-01-02 3:04:05", "2024-01-02 03:04:05.", "2024-01-02 03:04:05 x",
                         "infinity", "2024-01-02 03:04:05+2"}) {
    EXPECT_FALSE(ParseSqlTimestamp(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace quarnel::sqldb
