/*
 * Checks label sets on small literals: clean-up on construction, hashing, ordering, printing and
 * editing through a builder. The hash test rebuilds the hashed bytes by hand and runs them through
 * the xxhash library, so it fixes the byte layout and the seed 0, not merely that equal sets
 * agree.
 */
#include "internal/promengine/labels/labels.h"

#include <gtest/gtest.h>
#include <xxhash.h>

namespace quarnel::promengine::labels {
namespace {

TEST(LabelsTest, SortedUniqueWithoutEmptyValues) {
  // Of four pairs two remain: "c" goes for its empty value, and the second "a" replaces the first.
  Labels l{{"b", "2"}, {"a", "1"}, {"c", ""}, {"a", "3"}};
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.Pairs()[0], (Label{"a", "3"}));
  EXPECT_EQ(l.Pairs()[1], (Label{"b", "2"}));
  EXPECT_FALSE(l.Has("c"));
  EXPECT_EQ(l.Get("missing"), "");
  EXPECT_EQ(l.String(), R"({a="3", b="2"})");
  EXPECT_EQ((Labels{{"a", "q\"b\\s\nn"}}).String(), R"({a="q\"b\\s\nn"})");
}

TEST(LabelsTest, HashSeparatesNamesFromValues) {
  // Without a separator these two would feed the same bytes to the hash.
  Labels a{{"ab", "c"}};
  // With the separators one set feeds ab, 0xff, c, 0xff and the other a, 0xff, bc, 0xff.
  Labels b{{"a", "bc"}};
  EXPECT_NE(a.Hash(), b.Hash());
  EXPECT_EQ(a.Hash(), (Labels{{"ab", "c"}}).Hash());
  EXPECT_NE(Labels{}.Hash(), a.Hash());
}

TEST(LabelsTest, HashIsXXH64OfNamesAndValuesEachEndedBy0xff) {
  for (size_t width : {3u, 600u}) {  // small sets and sets past the one-shot buffer hash the same way
    Labels l{{"job", std::string(width, 'j')}, {"a", "1"}};
    // Name order puts "a" before "job", whatever the literal's order. The strings are split after
    // 0xff because a hex escape takes in the hex digits that follow: "\xff1" would be read as one
    // escape.
    std::string bytes =
        "a\xff"
        "1\xff"
        "job\xff" +
        std::string(width, 'j') + "\xff";
    EXPECT_EQ(l.Hash(), XXH64(bytes.data(), bytes.size(), 0)) << width;
  }
}

TEST(LabelsTest, OrderAndReserved) {
  Labels a{{"a", "1"}};
  Labels ab{{"a", "1"}, {"b", "1"}};
  Labels a2{{"a", "2"}};
  EXPECT_TRUE(a < ab);
  // The first pair decides, 1 before 2, so the longer set still sorts first.
  EXPECT_TRUE(ab < a2);
  EXPECT_FALSE(a2 < a);
  Labels t{{std::string(kAddressLabel), "h:1"}, {"job", "j"}, {"__meta_x", "y"}};
  EXPECT_EQ(t.WithoutReserved(), (Labels{{"job", "j"}}));
  EXPECT_EQ(t.String(), R"({__address__="h:1", __meta_x="y", job="j"})");
}

TEST(LabelsTest, BuilderEdits) {
  Builder b(Labels{{"a", "1"}, {"b", "2"}});
  b.Set("c", "3").Set("a", "9").Del("b").Set("d", "");
  EXPECT_EQ(b.Get("a"), "9");
  EXPECT_EQ(b.Get("b"), "");
  EXPECT_EQ(b.Build(), (Labels{{"a", "9"}, {"c", "3"}}));
  // Build left the builder as it was, so this edit starts from a=9, c=3.
  b.Set("c", "");
  EXPECT_EQ(b.Build(), (Labels{{"a", "9"}}));
}

TEST(LabelsTest, NameAndValueValidity) {
  struct Case {
    std::string_view text;
    bool legacy, utf8;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", true, true},
           {"_a9", true, true},
           {"9a", false, true},
           {"a-b", false, true},
           {"", false, false},
           {"\xc3\xa9t\xc3\xa9", false, true},
           {"\xc3", false, false},              // cut short
           {"\xed\xa0\x80", false, false},      // surrogate
           {"\xc0\xaf", false, false},          // over-long
           {"\xf4\x90\x80\x80", false, false},  // above U+10FFFF
       }) {
    EXPECT_EQ(IsValidLegacyName(c.text), c.legacy) << c.text;
    EXPECT_EQ(IsValidName(c.text), c.utf8) << c.text;
  }
}

}  // namespace
}  // namespace quarnel::promengine::labels
