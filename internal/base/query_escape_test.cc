#include "internal/base/query_escape.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(QueryEscapeTest, EscapesAndReadsBack) {
  struct Case {
    std::string plain, escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"k=v&x", "k%3Dv%26x"},
      {"100%+", "100%25%2B"},
      {std::string("\x00\xff/", 3), "%00%FF%2F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.plain), c.escaped) << c.plain;
    std::string back;
    ASSERT_TRUE(QueryUnescape(c.escaped, back)) << c.escaped;
    EXPECT_EQ(back, c.plain);
  }
}

TEST(QueryEscapeTest, RefusesBadEscapes) {
  std::string out;
  for (const char* bad : {"%", "%4", "a%4", "%zz", "%4g"}) EXPECT_FALSE(QueryUnescape(bad, out)) << bad;
  EXPECT_TRUE(QueryUnescape("%4a%4A", out));
  EXPECT_EQ(out, "JJ");
}

}  // namespace
}  // namespace quarnel
