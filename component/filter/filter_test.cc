/*
 * Covers matching through CreateFilter with both kinds of rule, and the two ways a bad expression
 * is reported: an Error from Validate, an exception from CreateFilter.
 */
#include "component/filter/filter.h"

#include <gtest/gtest.h>

namespace quarnel::filter {
namespace {

Config Strict(std::string s) { return Config{.strict = std::move(s), .regex = ""}; }
Config Regex(std::string r) { return Config{.strict = "", .regex = std::move(r)}; }

TEST(FilterTest, Matching) {
  // The strict rule a needs the whole text to be equal, so ab misses it, and the anchored
  // expression misses ab too because b is not at the start.
  auto f = CreateFilter({Strict("a"), Regex("^b.*")});
  struct Case {
    Plain value;
    bool match;
  } cases[] = {{"a", true}, {"bc", true}, {"ab", false}, {"", false}, {Plain(1), false}, {Plain(), false}};
  for (const Case& c : cases) EXPECT_EQ(f->Matches(c.value), c.match) << ToJson(c.value);

  EXPECT_TRUE(CreateFilter({Regex("c")})->Matches("abc"));  // unanchored search
  // A number never matches, not even a strict rule with the same digits.
  EXPECT_FALSE(CreateFilter({Strict("1")})->Matches(Plain(1)));
  EXPECT_TRUE(CreateFilter({Strict("1")})->Matches("1"));
  EXPECT_FALSE(CreateFilter({})->Matches("anything"));
}

TEST(FilterTest, Validation) {
  EXPECT_EQ(Config{}.Validate().Message(), "must specify either strict or regex");
  EXPECT_EQ((Config{.strict = "a", .regex = "b"}).Validate().Message(), "strict and regex cannot be used together");
  EXPECT_TRUE(Strict("a").Validate().ok());
  EXPECT_TRUE(Regex("^a+$").Validate().ok());
  Error bad = Regex("(").Validate();
  // This is RE2's own text, passed through by Validate.
  EXPECT_EQ(bad.Message(), "missing ): (");
  EXPECT_THROW(CreateFilter({Regex("(")}), MisuseError);
}

}  // namespace
}  // namespace quarnel::filter
