/*
 * Exercises relabelling from the parts up: action names, anchored matching, template expansion,
 * whole rules applied to label sets, the hashmod arithmetic and the validation texts. The rule
 * tests are tables whose entries give rules, an input set and the expected set, with nullopt
 * standing for a dropped one. Tests that run hashmod load libcrypto first and stop if that fails.
 */
#include "internal/promengine/relabel/relabel.h"

#include <gtest/gtest.h>

#include "internal/tlslib/tlslib.h"

namespace quarnel::promengine::relabel {
namespace {

using labels::Labels;

// A bad expression marks the test as failed but still returns the default one, so the tables can
// be built without dereferencing an error.
Regexp Re(std::string_view s) {
  auto r = Regexp::Compile(s);
  if (!r.ok()) ADD_FAILURE() << r.error().Message();
  return r.ok() ? *r : Regexp();
}

TEST(RelabelTest, ActionsAreCaseInsensitive) {
  auto a = ParseAction("LabelMap");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Action::LabelMap);
  EXPECT_EQ(ParseAction("").error().Message(), "relabel action cannot be empty");
  // The error quotes the name as it was given.
  EXPECT_EQ(ParseAction("rename").error().Message(), R"(unknown relabel action "rename")");
}

TEST(RelabelTest, ExpressionsAreAnchored) {
  Regexp r = Re("foo|bar");
  EXPECT_TRUE(r.Match("foo"));
  EXPECT_TRUE(r.Match("bar"));
  // Without the group around the alternation "^foo|bar$" would match these.
  EXPECT_FALSE(r.Match("foox"));
  EXPECT_FALSE(r.Match("xbar"));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves RE2's
  // own wording open.
  EXPECT_EQ(Regexp::Compile("a(").error().Message().rfind("error parsing regexp: ", 0), 0u);
}

TEST(RelabelTest, Expansion) {
  Regexp r = Re("(?P<host>[^:]+):(\\d+)");
  struct Case {
    std::string_view tmpl, want;
  };
  // On "web:80" group 1, also called host, is "web", group 2 is "80" and group 0 the whole text.
  // Output is not scanned again: "$$1" becomes "$1" and stays so. References without a proper name
  // are copied through as text.
  for (const Case& c : std::initializer_list<Case>{
           {"$1", "web"},
           {"${1}_x", "web_x"},
           {"$1_x", ""},  // the group "1_x" does not exist
           {"$host-$2", "web-80"},
           {"${host}", "web"},
           {"$$1", "$1"},
           {"$", "$"},
           {"${1", "${1"},
           {"$9", ""},
           {"a$-b", "a$-b"},
           {"$0", "web:80"},
       }) {
    EXPECT_EQ(r.Expand(c.tmpl, "web:80").value_or("<nomatch>"), c.want) << c.tmpl;
  }
  // No match is nullopt, which differs from a match that expands to an empty string.
  EXPECT_FALSE(r.Expand("$1", "no-port").has_value());
}

struct ProcessCase {
  std::string name;
  std::vector<Config> rules;
  Labels in;
  std::optional<Labels> want;
};

// The default replacement is the same "$1" a fresh Config holds. Cases for actions that allow no
// replacement depend on this, since Validate compares against that default.
Config Rule(Action a, std::vector<std::string> src, std::string_view re, std::string target,
            std::string replacement = "$1") {
  Config c;
  c.action = a;
  c.source_labels = std::move(src);
  c.regex = Re(re);
  c.target_label = std::move(target);
  c.replacement = std::move(replacement);
  return c;
}

TEST(RelabelTest, Actions) {
  // An Error converts to true when it is set, so false here means that libcrypto was loaded.
  // Assert rather than expect, because the hashmod case below cannot work without it.
  ASSERT_FALSE(tlslib::LoadCrypto());
  Config hash = Rule(Action::HashMod, {"__address__"}, "(.*)", "shard");
  // With modulus 7 the shard lies between 0 and 6.
  hash.modulus = 7;
  Config joined = Rule(Action::Replace, {"a", "b"}, "(.*)", "ab");
  // Replaces the default ";" so that the joined text shows the configured separator: "x|Y".
  joined.separator = "|";
  const Labels base{{"__address__", "10.0.0.1:9100"}, {"a", "x"}, {"b", "Y"}, {"__meta_env", "prod"}};
  // Expressions have to match the whole text or name. In the labeldrop case "__meta_.*|a" removes
  // "__meta_env" and "a" but leaves "__address__", which merely starts with similar characters. In
  // the labelmap case "__meta_env" gives group 1 = "env" and adds "m_env" while the original
  // stays. The last case needs both rules in order: the first writes c="xx", which the second then
  // keeps.
  std::vector<ProcessCase> cases = {
      {"replace with groups",
       {Rule(Action::Replace, {"__address__"}, "([^:]+):.*", "host")},
       base,
       Labels{{"__address__", "10.0.0.1:9100"}, {"a", "x"}, {"b", "Y"}, {"__meta_env", "prod"}, {"host", "10.0.0.1"}}},
      {"replace joins sources",
       {joined},
       Labels{{"a", "x"}, {"b", "Y"}},
       Labels{{"a", "x"}, {"b", "Y"}, {"ab", "x|Y"}}},
      {"replace without match changes nothing", {Rule(Action::Replace, {"a"}, "z", "a", "q")}, base, base},
      {"replace to empty deletes",
       {Rule(Action::Replace, {"a"}, "x", "b", "")},
       Labels{{"a", "x"}, {"b", "Y"}},
       Labels{{"a", "x"}}},
      {"replace into an invalid name is skipped",
       {Rule(Action::Replace, {"a"}, "(.*)", "${1}", "v")},
       Labels{{"a", "9x"}},
       Labels{{"a", "9x"}}},
      {"replace target from groups",
       {Rule(Action::Replace, {"a"}, "(.*)", "t_${1}", "v")},
       Labels{{"a", "x"}},
       Labels{{"a", "x"}, {"t_x", "v"}}},
      {"missing source reads empty",
       {Rule(Action::Replace, {"nope"}, "", "empty", "yes")},
       Labels{{"a", "x"}},
       Labels{{"a", "x"}, {"empty", "yes"}}},
      {"keep match", {Rule(Action::Keep, {"a"}, "x", "")}, base, base},
      {"keep miss", {Rule(Action::Keep, {"a"}, "y", "")}, base, std::nullopt},
      {"drop match", {Rule(Action::Drop, {"__meta_env"}, "prod", "")}, base, std::nullopt},
      {"drop miss", {Rule(Action::Drop, {"__meta_env"}, "dev", "")}, base, base},
      {"keepequal",
       {Rule(Action::KeepEqual, {"a"}, "(.*)", "c")},
       Labels{{"a", "x"}, {"c", "x"}},
       Labels{{"a", "x"}, {"c", "x"}}},
      {"keepequal differs",
       {Rule(Action::KeepEqual, {"a"}, "(.*)", "c")},
       Labels{{"a", "x"}, {"c", "y"}},
       std::nullopt},
      {"dropequal", {Rule(Action::DropEqual, {"a"}, "(.*)", "c")}, Labels{{"a", "x"}, {"c", "x"}}, std::nullopt},
      {"hashmod",
       {hash},
       Labels{{"__address__", "10.0.0.1:9100"}},
       Labels{{"__address__", "10.0.0.1:9100"}, {"shard", "2"}}},
      {"labelmap",
       {Rule(Action::LabelMap, {}, "__meta_(.+)", "", "m_$1")},
       base,
       Labels{{"__address__", "10.0.0.1:9100"}, {"a", "x"}, {"b", "Y"}, {"__meta_env", "prod"}, {"m_env", "prod"}}},
      {"labeldrop",
       {Rule(Action::LabelDrop, {}, "__meta_.*|a", "")},
       base,
       Labels{{"__address__", "10.0.0.1:9100"}, {"b", "Y"}}},
      {"labelkeep", {Rule(Action::LabelKeep, {}, "a|b", "")}, base, Labels{{"a", "x"}, {"b", "Y"}}},
      {"lowercase",
       {Rule(Action::Lowercase, {"b"}, "(.*)", "lb")},
       Labels{{"b", "Y"}},
       Labels{{"b", "Y"}, {"lb", "y"}}},
      {"uppercase",
       {Rule(Action::Uppercase, {"a", "b"}, "(.*)", "ub")},
       Labels{{"a", "x"}, {"b", "Y"}},
       Labels{{"a", "x"}, {"b", "Y"}, {"ub", "X;Y"}}},
      {"rules run in order and see earlier edits",
       {Rule(Action::Replace, {"a"}, "(.*)", "c", "$1$1"), Rule(Action::Keep, {"c"}, "xx", "")},
       Labels{{"a", "x"}},
       Labels{{"a", "x"}, {"c", "xx"}}},
  };
  for (const ProcessCase& c : cases) {
    // Each rule must also pass Validate, so the table holds no rule that a configuration check
    // would refuse.
    for (const Config& r : c.rules) EXPECT_FALSE(r.Validate()) << c.name << ": " << r.Validate().Message();
    // Compares optionals: a dropped set equals only nullopt, not an empty set.
    EXPECT_EQ(Process(c.in, c.rules), c.want) << c.name;
  }
}

TEST(RelabelTest, HashmodTakesTheLastEightBytesOfTheDigest) {
  ASSERT_FALSE(tlslib::LoadCrypto());
  Config c = Rule(Action::HashMod, {"a", "b"}, "(.*)", "h");
  // Modulus 1000 leaves the last three decimal digits of the 64-bit number, so "74" stands for
  // 074: the label value is not padded.
  c.modulus = 1000;
  EXPECT_EQ(Process(Labels{{"a", "a"}, {"b", "b"}}, {c})->Get("h"), "74");  // md5("a;b")
  // Even a set without labels gets a hash, because the separator between the two absent sources is
  // still there.
  EXPECT_EQ(Process(Labels{}, {c})->Get("h"), "393");                       // md5(";"): two empty sources
}

TEST(RelabelTest, Validation) {
  // Starts from a default Config, applies one edit and returns the message, which is empty for an
  // accepted rule. Only the fields touched by edit and the action can therefore cause a failure.
  auto with = [](Action a, auto edit) {
    Config c;
    c.action = a;
    edit(c);
    return c.Validate().Message();
  };
  auto none = [](Config&) {};
  struct Case {
    std::string got, want;
  };
  // Where a rule could break several checks, the expected text is that of the first one in
  // Validate. The uppercase case with replacement "x" needs a valid target "u", or the missing
  // target would be reported instead. The default labelkeep rule passes, so its expression may be
  // left out.
  std::vector<Case> cases = {
      {with(Action::HashMod, [](Config& c) { c.target_label = "h"; }),
       "relabel configuration for hashmod requires non-zero modulus"},
      {with(Action::Replace, none), "relabel configuration for replace action requires 'target_label' value"},
      {with(Action::Lowercase, none), "relabel configuration for lowercase action requires 'target_label' value"},
      {with(Action::Replace, [](Config& c) { c.target_label = "1x"; }),
       R"("1x" is invalid 'target_label' for replace action)"},
      {with(Action::Replace, [](Config& c) { c.target_label = "a-$1"; }),
       R"("a-$1" is invalid 'target_label' for replace action)"},
      {with(Action::Replace, [](Config& c) { c.target_label = "a_${1}"; }), ""},
      {with(Action::Uppercase, [](Config& c) { c.target_label = "${1}"; }),
       R"("${1}" is invalid 'target_label' for uppercase action)"},
      {with(Action::Uppercase,
            [](Config& c) {
              c.target_label = "u";
              c.replacement = "x";
            }),
       "'replacement' can not be set for uppercase action"},
      {with(Action::LabelMap, [](Config& c) { c.replacement = "a-b"; }),
       R"("a-b" is invalid 'replacement' for labelmap action)"},
      {with(Action::KeepEqual,
            [](Config& c) {
              c.target_label = "t";
              // Any source text other than "(.*)" counts as a changed expression.
              c.regex = Re("x");
            }),
       "keepequal action requires only 'source_labels' and `target_label`, and no other fields"},
      {with(Action::LabelDrop, [](Config& c) { c.source_labels = {"a"}; }),
       "labeldrop action requires only 'regex', and no other fields"},
      {with(Action::LabelKeep, [](Config& c) { c.separator = ","; }),
       "labelkeep action requires only 'regex', and no other fields"},
      {with(Action::LabelKeep, none), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace quarnel::promengine::relabel
