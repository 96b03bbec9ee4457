/*
 * Checks the attribute and property matchers with rules written in YAML, so value types come out
 * of the parser as they would from a configuration. Small fill functions build the attribute map
 * for a rule, and tables pair both with the expected answer. Creation errors are tested at two
 * levels: plain from the attribute list, and with a prefix naming the failing part when they pass
 * through NewMatcher.
 */
#include "internal/filter/filtermatcher/filtermatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/error.h"

namespace quarnel::filtermatcher {
namespace {

// The YAML quoting matters: 200 is decoded as an integer and \"200\" as a string, which strict
// matching keeps apart. A decoding failure is recorded without stopping the test.
filterconfig::MatchProperties Props(const std::string& yaml) {
  filterconfig::MatchProperties p;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&p);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return p;
}

using Fill = void (*)(const tcommon::Map&);

// This and the next two functions put the same 200 under one key as integer, string and double. A
// strict rule with the integer 200 accepts only the first.
void IntCode(const tcommon::Map& m) { m.PutInt("status_code", 200); }
void StrCode(const tcommon::Map& m) { m.PutStr("status_code", "200"); }
void DoubleCode(const tcommon::Map& m) { m.PutDouble("status_code", 200.0); }
void IntCodeKey(const tcommon::Map& m) { m.PutInt("code", 200); }
void MapCode(const tcommon::Map& m) { m.PutEmptyMap("code").PutStr("a", "2"); }
// The key is present with an empty map as its value, which is enough for a presence rule.
void EmptyMapCode(const tcommon::Map& m) { m.PutEmptyMap("code"); }
void Nothing(const tcommon::Map&) {}
// A map that has attributes but not the wanted key, so the match fails at the lookup; with Nothing
// it already fails because the map is empty.
void Other(const tcommon::Map& m) { m.PutStr("other", "x"); }
void Zero(const tcommon::Map& m) { m.PutDouble("d", 0.0); }
// Strict equality compares doubles numerically, so this matches a configured 0.0.
void NegZero(const tcommon::Map& m) { m.PutDouble("d", -0.0); }
// NaN is not equal to itself, so even a configured .nan must not match it.
void NaN(const tcommon::Map& m) { m.PutDouble("d", std::numeric_limits<double>::quiet_NaN()); }
// Beyond the range of a 64-bit integer, and commonly printed with an exponent; the pattern expects
// a 1 and 21 zeros instead.
void Huge(const tcommon::Map& m) { m.PutDouble("d", 1e21); }
// Has no exact binary form; the pattern holds only if the text is the shortest one, \"0.1\",
// without further digits.
void Tenth(const tcommon::Map& m) { m.PutDouble("d", 0.1); }
void BoolTrue(const tcommon::Map& m) { m.PutBool("b", true); }
// ListAB and ListBA hold the same two items in opposite order. The rule [a, 1] must match only the
// first, so order has to count in the hash.
void ListAB(const tcommon::Map& m) {
  auto s = m.PutEmptySlice("l");
  s.AppendEmpty().SetStr("a");
  s.AppendEmpty().SetInt(1);
}
void ListBA(const tcommon::Map& m) {
  auto s = m.PutEmptySlice("l");
  s.AppendEmpty().SetInt(1);
  s.AppendEmpty().SetStr("a");
}
void TwoKeys(const tcommon::Map& m) {
  m.PutStr("a", "x");
  m.PutStr("b", "y");
}

TEST(AttributesMatcher, RulesByMatchType) {
  struct Case {
    std::string yaml;
    Fill fill;
    bool want;
  };
  // Backslashes in the patterns pass through two layers: the four in the 0.1 row are two in the
  // YAML text and one in the pattern, where it makes the dot literal. The MapCode row under regexp
  // expects false although the map contains \"2\", because maps have no text to match.
  const std::vector<Case> cases = {
      // Strict values keep their type.
      {"match_type: strict\nattributes: [{key: status_code, value: 200}]", IntCode, true},
      {"match_type: strict\nattributes: [{key: status_code, value: 200}]", StrCode, false},
      {"match_type: strict\nattributes: [{key: status_code, value: 200}]", DoubleCode, false},
      {"match_type: strict\nattributes: [{key: status_code, value: \"200\"}]", StrCode, true},
      {"match_type: strict\nattributes: [{key: d, value: 0.0}]", NegZero, true},
      {"match_type: strict\nattributes: [{key: d, value: .nan}]", NaN, false},
      {"match_type: strict\nattributes: [{key: b, value: true}]", BoolTrue, true},
      {"match_type: strict\nattributes: [{key: l, value: [a, 1]}]", ListAB, true},
      {"match_type: strict\nattributes: [{key: l, value: [a, 1]}]", ListBA, false},
      {"match_type: strict\nattributes: [{key: code, value: {a: \"2\"}}]", MapCode, true},
      // Regexp over the value's text.
      {"match_type: regexp\nattributes: [{key: code, value: \"^2\"}]", IntCodeKey, true},
      {"match_type: regexp\nattributes: [{key: code, value: \"^2\"}]", MapCode, false},
      {"match_type: regexp\nattributes: [{key: d, value: \"^1000000000000000000000$\"}]", Huge, true},
      {"match_type: regexp\nattributes: [{key: d, value: \"^0\\\\.1$\"}]", Tenth, true},
      {"match_type: regexp\nattributes: [{key: d, value: \"^0$\"}]", Zero, true},
      {"match_type: regexp\nattributes: [{key: b, value: \"^true$\"}]", BoolTrue, true},
      // Presence only, and the empty map.
      {"match_type: strict\nattributes: [{key: code}]", EmptyMapCode, true},
      {"match_type: regexp\nattributes: [{key: code}]", IntCodeKey, true},
      {"match_type: strict\nattributes: [{key: code}]", Other, false},
      {"match_type: strict\nattributes: [{key: code}]", Nothing, false},
      // Every matcher must hold.
      {"match_type: strict\nattributes: [{key: a, value: x}, {key: b, value: y}]", TwoKeys, true},
      {"match_type: strict\nattributes: [{key: a, value: x}, {key: b, value: z}]", TwoKeys, false},
  };
  for (const auto& c : cases) {
    filterconfig::MatchProperties p = Props(c.yaml);
    Result<AttributesMatcher> m = NewAttributesMatcher(p.config, p.attributes);
    ASSERT_TRUE(m.ok()) << c.yaml << ": " << m.error().Message();
    // NewMap returns an owner, so the map is dereferenced for both the fill function and the
    // matcher.
    auto attrs = tcommon::NewMap();
    c.fill(*attrs);
    EXPECT_EQ(m->Match(*attrs), c.want) << c.yaml;
  }
  // No matchers: anything matches.
  auto empty = tcommon::NewMap();
  EXPECT_TRUE(AttributesMatcher().Match(*empty));
}

// Calls NewAttributesMatcher directly, so the messages carry no \"error creating\" prefix. Whole
// messages are compared, which makes their wording part of the contract.
TEST(AttributesMatcher, CreationErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Each row fails at a different step: the key check, the string requirement of regexp (twice,
  // for a number and a map), the pattern compilation and the match type.
  const std::vector<Case> cases = {
      {"match_type: strict\nattributes: [{key: \"\", value: 1}]", "can't have empty key in the list of attributes"},
      {"match_type: regexp\nattributes: [{key: code, value: 200}]",
       R"(match_type=regexp for "code" only supports Str, but found Int)"},
      {"match_type: regexp\nattributes: [{key: m, value: {a: b}}]",
       R"(match_type=regexp for "m" only supports Str, but found Map)"},
      {"match_type: regexp\nattributes: [{key: c, value: \"(\"}]", "missing ): ("},
      {"match_type: xyz\nattributes: [{key: c, value: a}]",
       "unrecognized match_type: 'xyz', valid types are: [regexp strict]"},
  };
  for (const auto& c : cases) {
    filterconfig::MatchProperties p = Props(c.yaml);
    Result<AttributesMatcher> m = NewAttributesMatcher(p.config, p.attributes);
    ASSERT_FALSE(m.ok()) << c.yaml;
    EXPECT_EQ(m.error().Message(), c.want) << c.yaml;
  }
}

// Resource host=h and attribute a=x are the same in every case; only the rule and the scope's name
// and version vary, so a false answer comes from the one rule in the row.
TEST(PropertiesMatcher, LibrariesResourcesAndAttributes) {
  struct Case {
    std::string yaml;
    std::string scope_name;
    std::string scope_version;
    bool want;
  };
  // The version rows show three settings: left out it accepts \"1\", \"2\" rejects \"1\", and \"\"
  // accepts only an empty version. In the regexp row both patterns hold for the same name, lib,
  // which is what combining entries requires.
  const std::vector<Case> cases = {
      {"match_type: strict\nlibraries: [{name: lib}]", "lib", "1", true},
      {"match_type: strict\nlibraries: [{name: lib, version: \"2\"}]", "lib", "1", false},
      {"match_type: strict\nlibraries: [{name: lib, version: \"\"}]", "lib", "", true},
      {"match_type: strict\nlibraries: [{name: lib, version: \"\"}]", "lib", "1", false},
      // Entries are combined with and.
      {"match_type: strict\nlibraries: [{name: lib}, {name: other}]", "lib", "1", false},
      {"match_type: regexp\nlibraries: [{name: \"^l\"}, {name: \"b$\"}]", "lib", "1", true},
      {"match_type: strict\nresources: [{key: host, value: h}]", "lib", "1", true},
      {"match_type: strict\nresources: [{key: host, value: other}]", "lib", "1", false},
      {"match_type: strict\nattributes: [{key: a, value: x}]", "lib", "1", true},
      {"match_type: strict\nattributes: [{key: a, value: y}]", "lib", "1", false},
  };
  for (const auto& c : cases) {
    // The parsed properties are a temporary that is gone after this statement, so the matcher must
    // not keep references into them.
    Result<PropertiesMatcher> m = NewMatcher(Props(c.yaml));
    ASSERT_TRUE(m.ok()) << c.yaml << ": " << m.error().Message();
    auto attrs = tcommon::NewMap();
    attrs->PutStr("a", "x");
    auto resource = tcommon::NewResource();
    resource->Attributes().PutStr("host", "h");
    auto scope = tcommon::NewInstrumentationScope();
    scope->SetName(c.scope_name);
    scope->SetVersion(c.scope_version);
    EXPECT_EQ(m->Match(*attrs, *resource, *scope), c.want) << c.yaml << " " << c.scope_name << c.scope_version;
  }
}

// Covers one error for each of the four prefixes. The attribute row has an empty key and no value,
// so it also shows that the key is checked before a missing value is accepted as a presence rule.
// The resource row shows that match types are case-sensitive: Strict is not strict.
TEST(PropertiesMatcher, CreationErrorsAreWrapped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"match_type: regexp\nlibraries: [{name: \"(\"}]", "error creating library name filters: missing ): ("},
      {"match_type: regexp\nlibraries: [{name: a, version: \"(\"}]",
       "error creating library version filters: missing ): ("},
      {"match_type: strict\nattributes: [{key: \"\"}]",
       "error creating attribute filters: can't have empty key in the list of attributes"},
      {"match_type: Strict\nresources: [{key: k, value: v}]",
       "error creating resource filters: unrecognized match_type: 'Strict', valid types are: [regexp strict]"},
  };
  for (const auto& [yaml, want] : cases) {
    Result<PropertiesMatcher> m = NewMatcher(Props(yaml));
    ASSERT_FALSE(m.ok()) << yaml;
    EXPECT_EQ(m.error().Message(), want) << yaml;
  }
}

}  // namespace
}  // namespace quarnel::filtermatcher
