/*
 * Checks the ISO 8601 reader against known instants and malformed texts, then the order in which
 * AsTimestamp tries layouts and that reader. Most good cases write the same moment in different
 * ways, so a slip in the zone or fraction handling shows as a wrong number.
 */
#include "pkg/translator/azure/timestamp.h"

#include <gtest/gtest.h>

namespace quarnel::azure {
namespace {

TEST(AzureTimestampTest, Iso8601) {
  // The zoned texts name the moment of the first case: 12:15:30+02:00 and 05:15:30-0500 are both
  // 10:15:30Z.
  struct Case {
    std::string_view text;
    int64_t nanos;
  } cases[] = {
      {"2024-03-05T10:15:30Z", 1709633730000000000},
      {"2024-03-05T10:15:30.1234567Z", 1709633730123456700},
      {"2024-03-05T10:15:30.123456789123", 1709633730123456789},  // no zone: UTC, digits past nine dropped
      {"2024-03-05 10:15:30,5", 1709633730500000000},
      {"2024-03-05T12:15:30+02:00", 1709633730000000000},
      {"2024-03-05T05:15:30-0500", 1709633730000000000},
      {"2024-03-05T11:15:30+01", 1709633730000000000},
      {"2024-03-05T10:15", 1709633700000000000},
      {"2024-03-05", 1709596800000000000},
      {"1969-12-31T23:59:59Z", -1000000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseIso8601(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.nanos);
  }
  // Among these, 2023 has no 29 February, the year 9999 overflows int64_t nanoseconds, and an hour
  // without minutes is not a time.
  for (std::string_view bad : {"", "2024", "2024-13-01", "2023-02-29", "2024-03-05T25:00:00Z", "2024-03-05T10:15:30Zx",
                               "2024-03-05T10:15:30.", "9999-12-31T23:59:59Z", "05/03/2024", "2024-03-05T10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIso8601(bad).ok());
  }
}

TEST(AzureTimestampTest, LayoutsBeforeIso) {
  const std::vector<std::string> layouts = {"01/02/2006 15:04:05", "2006-01-02 15:04:05 -0700"};
  EXPECT_EQ(*AsTimestamp("03/05/2024 10:15:30", layouts), 1709633730000000000);
  // Only the second layout can read this: the ISO 8601 reader takes no space before the zone.
  EXPECT_EQ(*AsTimestamp("2024-03-05 11:15:30 +0100", layouts), 1709633730000000000);
  EXPECT_EQ(*AsTimestamp("2024-03-05T10:15:30Z", layouts), 1709633730000000000);  // the fallback
  Result<int64_t> bad = AsTimestamp("03/05/2024", layouts);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("ISO 8601"), std::string::npos);  // the fallback's error is the result
}

}  // namespace
}  // namespace quarnel::azure
