#include "internal/docker/matcher.h"

#include <gtest/gtest.h>

namespace quarnel::docker {
namespace {

TEST(StringMatcherTest, Decides) {
  struct Case {
    std::vector<std::string> patterns;
    std::string_view image;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, "nginx", false},
      {{"nginx"}, "nginx", true},
      {{"nginx"}, "Nginx", false},
      {{"nginx", "!redis"}, "nginx", true},
      {{"nginx", "!redis"}, "redis", false},
      {{"nginx", "!redis"}, "postgres", true},
      {{"!nginx"}, "nginx", false},
      {{"!nginx"}, "anything", true},
      {{"!nginx", "*"}, "nginx", false},  // the negated plain text wins over the glob
      {{"nginx", "!*"}, "nginx", true},   // a plain text wins over everything
      {{"/^nginx/"}, "nginx:1.25", true},
      {{"/^nginx/"}, "nginx", true},
      {{"/^nginx/"}, "library/nginx", false},
      {{"!/^nginx/"}, "nginx:1.25", false},
      {{"!/^nginx/"}, "library/nginx", true},
      {{"/a/"}, "xay", true},
      {{"/"}, "/", true},
      {{"//"}, "//", true},
      {{"//"}, "x", false},
      {{"*nginx*"}, "library/nginx:latest", true},
      {{"*nginx*"}, "library/redis:latest", false},
      {{"!!nginx"}, "!nginx", false},
      {{"!!nginx"}, "nginx", true},
      {{"a!b"}, "a!b", true},
      {{"a!b"}, "ab", false},
      {{"redis:[67].?"}, "redis:7.2", true},
      {{"redis:[!67]*"}, "redis:7.2", false},
      {{"{nginx,redis}:*"}, "redis:7", true},
      {{"\\*x"}, "*x", true},
      {{"\\*x"}, "ax", false},
      {{"!"}, "nginx", true},
      {{"!"}, "", false},
  };
  for (const Case& c : cases) {
    Result<StringMatcher> m = StringMatcher::New(c.patterns);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->Matches(c.image), c.want) << c.image << " against " << ::testing::PrintToString(c.patterns);
  }
}

TEST(StringMatcherTest, RefusesBadPatterns) {
  Result<StringMatcher> re = StringMatcher::New({"ok", "/a(/"});
  ASSERT_FALSE(re.ok());
  EXPECT_TRUE(re.error().Message().starts_with("invalid regex item: ")) << re.error().Message();
  Result<StringMatcher> g = StringMatcher::New({"[abc"});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "invalid glob item: unterminated character class");
}

}  // namespace
}  // namespace quarnel::docker
