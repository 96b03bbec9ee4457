#include "internal/glob/glob.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnel::glob {
namespace {

std::unique_ptr<Glob> MustCompile(std::string_view pattern) {
  std::unique_ptr<Glob> g;
  std::string err = Glob::Compile(pattern, g);
  EXPECT_EQ(err, "") << pattern;
  return g;
}

TEST(GlobTest, MatchTable) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/user/*", "/user/123", true},
      {"/user/*", "/users/1", false},
      {"/user/*", "/user/", true},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "a/b:c", true},
      {"*nginx*", "library/nginx:latest", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"??", "\xc3\xa9", false},
      {"a?c", "a/c", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]x", "qx", true},
      {"[a-z]x", "Qx", false},
      {"[!a-z]x", "Qx", true},
      {"[!a-z]x", "qx", false},
      {"[!abc]", "\xc3\xa9", true},
      {"[\xc3\xa9-\xc3\xaa]", "\xc3\xaa", true},
      {"[\\]]", "]", true},
      {"[-]", "-", true},
      {"[a-]", "-", true},
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "ab", false},
      {"x{a,b*,c{d,e}}y", "xcey", true},
      {"x{a,b*,c{d,e}}y", "xbzzy", true},
      {"x{a,b*,c{d,e}}y", "xcy", false},
      {"{,a}b", "b", true},
      {"a,b", "a,b", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?\\[\\{", "?[{", true},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"(a)+|$^", "(a)+|$^", true},
      {"!nginx", "!nginx", true},
      {"a!b", "a!b", true},
      {"ABC", "abc", false},
      {"line*", "line1\nline2", true},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
      // Bytes that are not UTF-8 are one character each.
      {"*", "\xff\xfe", true},
      {"a?b",
       "a\xff"
       "b",
       true},
      {"a??b",
       "a\xff"
       "b",
       false},
      {"a*", "a\xc3", true},
      // A pattern naming such bytes matches the text that holds them: an
      // encoded surrogate is three of them, escaped or not.
      {"x\xed\xa7\xaf", "x\xed\xa7\xaf", true},
      {"\\\xed\\\xa7\\\xaf", "\xed\xa7\xaf", true},
      // Every such byte stands for the one replacement character.
      {"\xff", "\xfe", true},
      {"\xff", "a", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Glob> g = MustCompile(c.pattern);
    if (!g) continue;
    EXPECT_EQ(g->Match(c.text), c.want) << "'" << c.pattern << "' on '" << c.text << "'";
  }
}

TEST(GlobTest, CompileErrors) {
  struct Case {
    std::string_view pattern;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"[abc", "unterminated character class"},
      {"[", "unterminated character class"},
      {"[!", "unterminated character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[]]", "empty character class"},
      {"{a,b", "unterminated alternatives"},
      {"a}", "unexpected closing brace"},
      {"[z-a]", "invalid range"},
      {"abc\\", "trailing backslash"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Glob> g;
    EXPECT_EQ(Glob::Compile(c.pattern, g), c.want) << c.pattern;
    EXPECT_EQ(g, nullptr);
  }
}

// A pattern that makes a backtracking matcher take exponential time on a
// text it does not match; the automaton answers at once.
TEST(GlobTest, StarsDoNotBacktrack) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "a*";
  pattern += "b";
  std::unique_ptr<Glob> g = MustCompile(pattern);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->Match(std::string(100000, 'a')));
  EXPECT_TRUE(g->Match(std::string(100000, 'a') + "b"));
}

}  // namespace
}  // namespace quarnel::glob
