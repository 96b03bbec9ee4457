/*
 * Covers the masking of an unexpanded configuration and the two encoders that printing uses. The
 * mirroring tests call ApplyMask on small values first, then RedactByMirroring on whole
 * configurations. The encoder tests compare exact text, so a change of indentation, key order or
 * quoting shows up here.
 */
#include "tessark/print_config.h"

#include <gtest/gtest.h>

#include "tessark/encode.h"

namespace quarnel::tessark {
namespace {

// Written out instead of built from kRedacted, so changing that constant makes the redaction cases
// fail.
const Plain kR = Plain("[REDACTED]");

TEST(MirroringTest, ApplyMaskTable) {
  struct Case {
    std::string name;
    Plain value;
    Plain mask;
    Plain want;
  };
  // Each row gives a value, the mask at the same spot and the wanted result. In the name and value
  // row only the first element applies: the second has three keys and the third a number as its
  // name, so "other" keeps its text. In the list row three values meet two masks, so "c" is never
  // compared.
  const std::vector<Case> cases = {
      {"one whole reference kept", "${env:API_KEY}", kR, "${env:API_KEY}"},
      {"plain text redacted", "abc", kR, kR},
      {"two references redacted", "${env:A}${env:B}", kR, kR},
      {"reference with text around redacted", "Bearer ${env:T}", kR, kR},
      {"number redacted", 42, kR, kR},
      {"map redacted", Plain::Map{{"a", 1}}, kR, kR},
      {"other mask keeps value", "abc", "xyz", "abc"},
      {"absent mask keeps value", "abc", Plain(), "abc"},
      {"map walks common keys", Plain::Map{{"a", "s"}, {"b", "t"}, {"c", "u"}}, Plain::Map{{"a", kR}, {"b", "t"}},
       Plain::Map{{"a", kR}, {"b", "t"}, {"c", "u"}}},
      {"name/value list masks a map", Plain::Map{{"authorization", "Bearer x"}, {"other", "y"}},
       Plain::List{Plain::Map{{"name", "authorization"}, {"value", kR}},
                   Plain::Map{{"name", "other"}, {"value", kR}, {"extra", 1}}, Plain::Map{{"name", 5}, {"value", kR}}},
       Plain::Map{{"authorization", kR}, {"other", "y"}}},
      {"lists position by position; extra elements stay", Plain::List{"a", "b", "c"}, Plain::List{kR, "b"},
       Plain::List{kR, "b", "c"}},
      {"URL password masked where the effective one masks it", "https://u:pw@h/x", "https://u:xxxxx@h/x",
       "https://u:xxxxx@h/x"},
      {"URL password as one reference kept", "${env:URL}", "https://u:xxxxx@h/x", "${env:URL}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case table is const, so ApplyMask works on a copy of the value and gets the address of
    // the row's mask.
    EXPECT_EQ(ApplyMask(c.value, &c.mask), c.want);
  }
}

TEST(MirroringTest, RedactByMirroringCopiesAndHandlesAbsentInputs) {
  // Both keys are redacted in the effective configuration, but only api_key was written as plain
  // text; token is a whole reference and has to survive.
  cfgmap::Conf unexpanded = cfgmap::Conf::NewFromStringMap(
      Plain::Map{{"exporters", Plain::Map{{"x", Plain::Map{{"api_key", "plain-secret"}, {"token", "${env:T}"}}}}}});
  cfgmap::Conf effective = cfgmap::Conf::NewFromStringMap(
      Plain::Map{{"exporters", Plain::Map{{"x", Plain::Map{{"api_key", kR}, {"token", kR}}}}}});
  std::optional<cfgmap::Conf> out = RedactByMirroring(unexpanded, effective);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Get("exporters::x::api_key").ToPlain(), kR);
  EXPECT_EQ(out->Get("exporters::x::token").ToPlain(), Plain("${env:T}"));
  // Reads the input again to show that masking worked on a copy and left the original alone.
  EXPECT_EQ(unexpanded.Get("exporters::x::api_key").ToPlain(), Plain("plain-secret"));
  // Without an effective configuration there is no mask, so even the plain text comes back.
  std::optional<cfgmap::Conf> no_effective = RedactByMirroring(unexpanded, std::nullopt);
  ASSERT_TRUE(no_effective);
  EXPECT_EQ(no_effective->Get("exporters::x::api_key").ToPlain(), Plain("plain-secret"));
  // An absent unexpanded configuration stays absent; the mask is not returned in its place.
  EXPECT_FALSE(RedactByMirroring(std::nullopt, effective));
}

TEST(EncodeTest, JSONEscapesAndRefusesNonFinite) {
  Result<std::string> j = EncodeJSON(Plain(Plain::Map{{"k", "<a&b>\n\x01"}, {"a", Plain::List{}}}));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"a":[],"k":"\u003ca\u0026b\u003e\n\u0001"})");
  Result<std::string> indented = EncodeJSON(Plain(Plain::Map{{"a", Plain::Map{{"b", 1}}}}), {.indent = 2});
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented, "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
  // JSON has no way to write NaN, so the encoder has to return an error instead of text.
  Result<std::string> nan = EncodeJSON(Plain(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(EncodeTest, YAMLQuotesTextThatWouldReadBackDifferently) {
  // The text "1" would read back as a number, "x: y" as a map, "# c" as a comment and an empty
  // text as null, so these are quoted. The plain text x, the boolean and 2.5 keep their kind
  // without quotes, and the empty map needs its braces.
  Plain doc = Plain::Map{{"a", Plain::List{"x", Plain::Map{{"b", "1"}, {"c", true}}}},
                         {"d", "x: y"},
                         {"e", ""},
                         {"f", Plain::Map{}},
                         {"g", "# c"},
                         {"h", 2.5}};
  EXPECT_EQ(EncodeYAML(doc),
            "a:\n"
            "    - x\n"
            "    - b: \"1\"\n"
            "      c: true\n"
            "d: \"x: y\"\n"
            "e: \"\"\n"
            "f: {}\n"
            "g: \"# c\"\n"
            "h: 2.5\n");
}

}  // namespace
}  // namespace quarnel::tessark
