#include "internal/base/query_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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

// Over every byte: each escaper keeps exactly its set and writes any other
// byte as "%" and two upper-case hex digits.
TEST(PercentEscapeTest, KeepsExactlyItsBytes) {
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string high;
  for (int c = 0x80; c < 256; ++c) high += static_cast<char>(c);
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> escape;
    std::string kept;
    bool space_as_plus = false;
  };
  const Case cases[] = {
      {"unreserved", [](std::string_view s) { return PercentEscape(s); }, unreserved},
      {"path", [](std::string_view s) { return PathEscape(s); }, unreserved + "!$&'()*+,;=:@/"},
      {"query", [](std::string_view s) { return QueryEscape(s); }, unreserved, true},
      {"listed bytes", [](std::string_view s) { return PercentEscape(s, ByteSet("%/").With("\xe9")); }, "%/\xe9"},
      {"bytes by predicate",
       [](std::string_view s) { return PercentEscape(s, ByteSet::Where([](unsigned char c) { return c >= 0x80; })); },
       high},
      {"nothing", [](std::string_view s) { return PercentEscape(s, ByteSet()); }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int c = 0; c < 256; ++c) {
      const std::string in(1, static_cast<char>(c));
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      std::string want = tc.kept.find(static_cast<char>(c)) != std::string::npos ? in : std::string(hex);
      if (tc.space_as_plus && c == ' ') want = "+";
      EXPECT_EQ(tc.escape(in), want) << "byte " << c;
    }
  }
}

TEST(PercentEscapeTest, WholeTexts) {
  struct Case {
    std::string in, unreserved, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/a b/c?d#e%f/", "%2Fa%20b%2Fc%3Fd%23e%25f%2F", "/a%20b/c%3Fd%23e%25f/"},
      {"metrics;v=1:x@y+z", "metrics%3Bv%3D1%3Ax%40y%2Bz", "metrics;v=1:x@y+z"},
      {std::string("caf\xc3\xa9/\x00", 7), "caf%C3%A9%2F%00", "caf%C3%A9/%00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEscape(c.in), c.unreserved) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

}  // namespace
}  // namespace quarnel
