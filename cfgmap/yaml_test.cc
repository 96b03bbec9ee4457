/*
 * Feeds short YAML texts to ParseYAML and compares the resulting Value tree or the error text.
 * Most tests are tables of text and expected outcome, with the text streamed into each check so
 * that a failure names its row. Expected errors are matched whole where the wording and line are
 * fixed, and by substring where only a part is pinned. The tests share no state.
 */
#include "cfgmap/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace quarnel::cfgmap {
namespace {

using ::testing::HasSubstr;

TEST(YamlTest, ScalarsAreTypedByTheCoreSchema) {
  // Integers widen by size: 12345678901234567890 is above the int64 maximum (about 9.22e18) but
  // fits uint64, while 99999999999999999999 is above the uint64 maximum (about 1.84e19) and so
  // becomes the float 1e20. Text that only resembles a number, such as 1.2.3 or a bare 0x, stays
  // text, and so do yes and on, which are not booleans in the core schema.
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"v: 42", Value(42)},
      {"v: -7", Value(-7)},
      {"v: +7", Value(7)},
      {"v: 0x1F", Value(31)},
      {"v: 0o17", Value(15)},
      {"v: 1.5", Value(1.5)},
      {"v: 1e3", Value(1000.0)},
      {"v: .5", Value(0.5)},
      {"v: true", Value(true)},
      {"v: FALSE", Value(false)},
      {"v: yes", Value("yes")},
      {"v: on", Value("on")},
      {"v: ~", Value()},
      {"v: null", Value()},
      {"v:", Value()},
      {"v: '42'", Value("42")},
      {"v: \"true\"", Value("true")},
      {"v: ''", Value("")},
      {"v: !!str 42", Value("42")},
      {"v: !!float 1", Value(1.0)},
      {"v: 2024-01-02", Value("2024-01-02")},
      {"v: 1.2.3", Value("1.2.3")},
      {"v: 0x", Value("0x")},
      {"v: 99999999999999999999", Value(1e20)},
      {"v: 12345678901234567890", Value(Plain::Unsigned(Plain::Kind::Uint64, 12345678901234567890ULL))},
      {"v: -9223372036854775808", Value(Plain::Signed(Plain::Kind::Int, INT64_MIN))},
      {"v: [1, a, {b: c}]", Value(Value::List{1, "a", Value::Map{{"b", "c"}}})},
      {"v: {}", Value(Value::Map{})},
      {"v: []", Value(Value::List{})},
      {"1: a", Value()},  // no key v
  };
  for (const Case& c : cases) {
    Result<Value> got = ParseYAML(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    const Value* v = got->Find("v");
    // Find gives a null pointer for an absent key, which is compared here as a null Value; the
    // last row, whose only key is "1", relies on that.
    EXPECT_EQ(v ? *v : Value(), c.want) << c.text;
  }
  Result<Value> inf = ParseYAML("v: -.inf");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(inf->Find("v")->scalar().AsFloat()));

  // Keys are text in their printed form.
  Result<Value> keys = ParseYAML("1: a\ntrue: b\n~: c");
  ASSERT_TRUE(keys.ok());
  // Unquoted 1 and true would be a number and a boolean as values, but as keys they become text.
  // The null key ~ is stored as "<nil>".
  EXPECT_EQ(*keys, Value(Value::Map{{"1", "a"}, {"true", "b"}, {"<nil>", "c"}}));

  EXPECT_TRUE(ParseYAML("")->IsNull());
  EXPECT_TRUE(ParseYAML("# only a comment\n")->IsNull());
}

TEST(YamlTest, MergeKeysAndAliases) {
  Result<Value> v = ParseYAML(R"(
base: &base {a: 1, b: 2}
other: &other {b: 20, c: 30}
one:
  <<: *base
  b: 3
many:
  <<: [*base, *other]
copy: *base
)");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // A key written in the mapping itself beats the merged one: b is 3, not the 2 from base.
  EXPECT_EQ(*v->Find("one"), Value(Value::Map{{"a", 1}, {"b", 3}}));
  // In a list of merges the earlier mapping wins, so b is 2 from base rather than 20 from other; c
  // exists only in other and is still taken.
  EXPECT_EQ(*v->Find("many"), Value(Value::Map{{"a", 1}, {"b", 2}, {"c", 30}}));
  EXPECT_EQ(*v->Find("copy"), Value(Value::Map{{"a", 1}, {"b", 2}}));

  // The alias itself resolves, but to a scalar, which has no keys to merge.
  Result<Value> bad = ParseYAML("x: &s scalar\ny:\n  <<: *s\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("map merge requires map or sequence of maps as the value"));
}

TEST(YamlTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"x:\n  k: 1\n  k: 2\n", "yaml: line 3: mapping key \"k\" already defined at line 2"},
      {"a: [1, 2\nb: 3\n", "yaml: line "},
      {"a: b: c\n", "yaml: line 1"},
      {"? [a]\n: 1\n", "yaml: line 1: invalid map key"},
      {"v: !!int abc\n", "yaml: line 1: cannot decode !!int \"abc\""},
  };
  // Matching by substring lets a row pin just the start of a message, as the unclosed "[1, 2" row
  // does by leaving the line number open.
  for (const Case& c : cases) {
    Result<Value> got = ParseYAML(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(YamlTest, NothingMayFollowTheDocument) {
  struct Case {
    std::string text;
    const char* want;  // exact error, or nullptr when the text parses
  };
  const Case cases[] = {
      {"{receivers: {r: {endpoint: x}}} ]]] not yaml {{{", "yaml: line 1: did not find expected <document start>"},
      {"[1, 2]\n]\n", "yaml: line 2: did not find expected <document start>"},
      {"[1, 2]\n\n  x\n", "yaml: line 3: did not find expected <document start>"},
      {"a: 1\n---\nb: 2\n", "yaml: line 2: a configuration holds a single document"},
      {"--- a\n--- b\n", "yaml: line 2: a configuration holds a single document"},
      {"a: 1\n...\n", nullptr},
      {"--- {a: 1}\n# trailing comment\n", nullptr},
  };
  for (const Case& c : cases) {
    Result<Value> got = ParseYAML(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

// A key not introduced by "? " may have at most 1024 characters; the parser's
// own words for a longer one ("mapping values are not allowed ...") do not
// say so, so the error does.
TEST(YamlTest, OverlongKeysFailAndSayWhy) {
  // 1100 characters put the key clearly over the limit of 1024.
  const std::string key(1100, 'k');
  const std::string why = " (a key without \"? \" may have at most 1024 characters)";
  struct Case {
    std::string text;
    std::string want;
  };
  // The parser's own words depend on where the long key stands: first in a block mapping, after a
  // sibling key, or inside braces. Each wording needs the explanation appended, hence a row for
  // each.
  const Case cases[] = {
      {key + ": x\n", "yaml: line 1: mapping values are not allowed in this context" + why},
      {"receivers:\n  " + key + ": x\n", "yaml: line 2: mapping values are not allowed in this context" + why},
      {"a: 1\n" + key + ": x\n", "yaml: line 2: could not find expected ':'" + why},
      {"a: 1\n\"" + key + "\": x\n", "yaml: line 2: could not find expected ':'" + why},
      {"{a: 1, " + key + ": x}", "yaml: line 1: did not find expected ',' or '}'" + why},
      {"- " + key + ": x\n", "yaml: line 1: mapping values are not allowed in this context" + why},
      // A long value, with a ":" after it or an unrelated error elsewhere, is
      // not blamed on a key.
      {"a: " + key + ": x\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: " + key + "\nb: [\n", "yaml: line 3: did not find expected node content"},
  };
  for (const Case& c : cases) {
    Result<Value> got = ParseYAML(c.text);
    ASSERT_FALSE(got.ok()) << c.text.substr(0, 20);
    EXPECT_EQ(got.error().Message(), c.want) << c.text.substr(0, 20);
  }
  // The limit concerns only keys without "? ": a 1020-character key fits, the 1100-character key
  // passes when "? " introduces it, and the same text passes as a value.
  const std::string fits(1020, 'k');
  for (const std::string& ok : {fits + ": x\n", "? " + key + "\n: x\n", "a: " + key + "\n"}) {
    Result<Value> got = ParseYAML(ok);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->IsMap());
  }
}

TEST(YamlTest, AliasBombIsRefused) {
  // Each line from b to j lists the previous anchor ten times, so j stands for 10^10 scalars
  // although the whole text is under 500 bytes. The parser has to give up before it expands them
  // all.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    // The first alias gets no separator and the other nine get ", ", giving [*a, *a, ...].
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = c;
  }
  Result<Value> got = ParseYAML(doc);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "yaml: document contains excessive aliasing");
}

TEST(YamlTest, DeepNestingFailsCleanly) {
  std::string doc(100000, '[');
  Result<Value> got = ParseYAML(doc);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("yaml: line 1"));
}

}  // namespace
}  // namespace quarnel::cfgmap
