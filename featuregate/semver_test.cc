/*
 * Checks version parsing, printing and ordering through tables of short texts, so a new case is
 * usually one more row or line. Parsing yields a result that must be tested before use, and the
 * printing and ordering tests both build on texts that parse.
 */
#include "featuregate/semver.h"

#include <gtest/gtest.h>

namespace quarnel::featuregate {
namespace {

TEST(VersionTest, ParsesAndPrints) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"v0.133.0", "0.133.0"},
      {"1.2.3", "1.2.3"},
      {"1", "1.0.0"},
      {"v1.2", "1.2.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"1.0.0+build.7", "1.0.0+build.7"},
      {"v2.0-alpha+x-y", "2.0.0-alpha+x-y"},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.in);
    // Asserting here, not just expecting, matters because the next line dereferences the result.
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.out) << c.in;
  }
}

TEST(VersionTest, RejectsMalformedText) {
  // The last entry does not fit the 64-bit segments, so overflow must be an error, not a wrapped
  // number.
  for (const char* in : {"", "v", "x1.0.0", "1..2", "1.2.", ".1", "1.a.0", "01.2.3", "1.0.0-", "1.0.0+", "1.0.0-a..b",
                         "1.0 .0", "99999999999999999999999.0.0"}) {
    auto v = ParseVersion(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_NE(v.error().Message().find("invalid semantic version"), std::string::npos);
  }
}

TEST(VersionTest, ComparesSemantically) {
  // Dereferences without a check, so pass only valid texts.
  auto v = [](const char* s) { return *ParseVersion(s); };
  EXPECT_TRUE(v("0.9.0") < v("0.10.0"));  // numeric, not text order
  EXPECT_TRUE(v("1.0.0-rc.1") < v("1.0.0"));
  EXPECT_TRUE(v("1.0.0-alpha") < v("1.0.0-alpha.1"));
  EXPECT_TRUE(v("1.0.0-2") < v("1.0.0-10"));
  EXPECT_TRUE(v("1.0.0-10") < v("1.0.0-a"));  // numeric identifiers first
  EXPECT_TRUE(v("1.2") == v("v1.2.0"));
  EXPECT_TRUE(v("1.0.0+a") == v("1.0.0+b"));  // build metadata ignored
  EXPECT_FALSE(v("2.0.0") < v("1.99.99"));
}

}  // namespace
}  // namespace quarnel::featuregate
