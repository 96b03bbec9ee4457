#include "lumbra/trim/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::trim {
namespace {

TEST(TrimTest, Functions) {
  struct Case {
    Config cfg;
    std::string in;
    std::string want;
  } cases[] = {
      {{}, " \ta\n\r", "a"},
      {{}, " \t\n\r", ""},
      {{}, "\va\f", "\va\f"},  // only the four whitespace bytes
      {{.preserve_leading_whitespaces = true}, "  a  ", "  a"},
      {{.preserve_trailing_whitespaces = true}, "  a  ", "a  "},
      {{.preserve_leading_whitespaces = true, .preserve_trailing_whitespaces = true}, "  a  ", "  a  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cfg.Func()(c.in), c.want) << c.in;
}

// Answers nothing unless a newline is buffered.
split::SplitFunc Lines() { return split::NewlineSplitFunc(split::Encoding::Utf8(), false).value(); }

TEST(TrimTest, WithFuncTrimsTokens) {
  auto f = WithFunc(Lines(), Whitespace);
  split::Answer a = f("  x  \nrest", false);
  EXPECT_EQ(a.advance, 6u);
  EXPECT_EQ(*a.token, "x");
  EXPECT_TRUE(f("  partial", false).Nothing());
}

TEST(TrimTest, ToLength) {
  auto f = ToLength(Lines(), 5);
  split::Answer a = f("abcdefgh", false);
  EXPECT_EQ(a.advance, 5u);
  EXPECT_EQ(*a.token, "abcde");
  a = f("abcdefg\nnext", false);
  EXPECT_EQ(a.advance, 5u);
  EXPECT_EQ(*a.token, "abcde");
  a = f("fg\nnext", false);
  EXPECT_EQ(a.advance, 3u);
  EXPECT_EQ(*a.token, "fg");
  EXPECT_TRUE(f("abc", false).Nothing());
}

TEST(TrimTest, ToLengthWithTruncate) {
  auto skipping = std::make_shared<bool>(false);
  auto f = ToLengthWithTruncate(Lines(), 5, skipping);
  // A whole overlong record: its first five bytes, the whole record consumed.
  split::Answer a = f("abcdefghijk\n", false);
  EXPECT_EQ(a.advance, 12u);
  EXPECT_EQ(*a.token, "abcde");
  EXPECT_FALSE(*skipping);

  // Exactly the maximum buffered without a newline: given out, then skipping.
  a = f("abcde", false);
  EXPECT_EQ(a.advance, 5u);
  EXPECT_EQ(*a.token, "abcde");
  EXPECT_TRUE(*skipping);
  a = f("fgh\nnext", false);
  EXPECT_EQ(a.advance, 4u);
  EXPECT_FALSE(a.token.has_value());
  EXPECT_FALSE(*skipping);

  // A buffer that stops growing above the maximum is cut, then its rest
  // dropped while it does not grow.
  auto skip2 = std::make_shared<bool>(false);
  auto g = ToLengthWithTruncate(Lines(), 5, skip2);
  EXPECT_TRUE(g("abcdefg", false).Nothing());  // grew from 0
  a = g("abcdefg", false);                     // did not grow
  EXPECT_EQ(*a.token, "abcde");
  EXPECT_TRUE(*skip2);
  EXPECT_TRUE(g("fg", false).Nothing());
  a = g("fg", true);  // end of input: drop and stop skipping
  EXPECT_EQ(a.advance, 2u);
  EXPECT_FALSE(a.token.has_value());
  EXPECT_FALSE(*skip2);

  // A flag restored set drops the first data up to the end of its record.
  auto restored = std::make_shared<bool>(true);
  auto h = ToLengthWithTruncate(Lines(), 5, restored);
  a = h("tail\nnew\n", false);
  EXPECT_EQ(a.advance, 5u);
  EXPECT_FALSE(a.token.has_value());
  EXPECT_FALSE(*restored);
}

}  // namespace
}  // namespace quarnel::trim
