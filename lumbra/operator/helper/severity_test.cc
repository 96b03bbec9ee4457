/*
 * Builds severity parsers from small configs, feeds each one a body value and compares the
 * severity number, the text and the error message. Make supplies a parser, Parse runs it on a
 * fresh entry, and ExpectParse checks the three results under a label. The cases cover the
 * presets, user mappings with lists, ranges and shorthands, and failures at build time and at
 * parse time.
 */
#include "lumbra/operator/helper/severity.h"

#include <gtest/gtest.h>

namespace quarnel::helper {
namespace {

using entry::Severity;

// An unset parse_from becomes the whole body, so tests of presets or mappings can leave it out. A
// test of the missing field has to call Build itself.
SeverityParser Make(SeverityConfig cfg) {
  if (cfg.parse_from.IsEmpty()) cfg.parse_from = entry::NewBodyField();
  auto p = SeverityParser::Build(cfg, {});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return std::move(p).value();
}

// err is empty on success, so a Want with an empty err also asserts that parsing succeeded.
struct Want {
  int64_t severity;
  std::string text;
  std::string err;
};

Want Parse(const SeverityParser& p, entry::Value body) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  Error err = p.Parse(*e);
  return {static_cast<int64_t>(e->severity), e->severity_text, err.Message()};
}

void ExpectParse(const SeverityParser& p, entry::Value body, Want want, std::string_view name) {
  Want got = Parse(p, std::move(body));
  EXPECT_EQ(got.severity, want.severity) << name;
  EXPECT_EQ(got.text, want.text) << name;
  EXPECT_EQ(got.err, want.err) << name;
}

TEST(SeverityParserTest, Presets) {
  SeverityParser def = Make({.preset = ""});
  SeverityParser otel = Make({.preset = "otel"});
  SeverityParser foo = Make({.preset = "foo"});
  SeverityParser none = Make({.preset = "none"});
  ExpectParse(def, "WARNING", {13, "WARNING", ""}, "default WARNING");
  // A suffix of 2 to 4 counts up from the base number: error is 17, so Err3 is 17 + 2 = 19.
  ExpectParse(def, "Err3", {19, "Err3", ""}, "default Err3");
  ExpectParse(def, 21, {21, "21", ""}, "default 21");
  ExpectParse(def, 9.0, {9, "9", ""}, "default 9.0");
  // A rejected type leaves the fresh entry at severity 0 without text, unlike an unknown string,
  // which keeps its text.
  ExpectParse(def, 9.5, {0, "", "parse: type float64 cannot be a severity unless it is a whole number"}, "9.5");
  ExpectParse(def, true, {0, "", "parse: type bool cannot be a severity"}, "bool");
  ExpectParse(def, entry::Bytes{"INFO"}, {9, "INFO", ""}, "bytes");
  ExpectParse(def, "nonsense", {0, "nonsense", ""}, "unknown");
  ExpectParse(otel, "warning", {0, "warning", ""}, "otel warning");
  ExpectParse(otel, "fatal4", {24, "fatal4", ""}, "otel fatal4");
  ExpectParse(foo, "warning", {13, "warning", ""}, "foo warning");
  ExpectParse(none, "error", {0, "error", ""}, "none error");
}

TEST(SeverityParserTest, Mapping) {
  // The info range is given with min above max and still covers the span between them, so 250 and
  // 300 both give 9.
  SeverityParser p = Make({.mapping = {{"error", entry::List{"oops", "5xx"}},
                                       {"info", entry::Map{{"min", 300}, {"max", 200}}},
                                       {"warning", "meh"}}});
  ExpectParse(p, "Oops", {17, "Oops", ""}, "oops");
  ExpectParse(p, 503, {17, "503", ""}, "503");
  ExpectParse(p, 250, {9, "250", ""}, "range");
  ExpectParse(p, 300, {9, "300", ""}, "range end");
  ExpectParse(p, "meh", {0, "meh", ""}, "warning key is not a severity name");
  SeverityParser over = Make({.mapping = {{"error", "oops"}}, .overwrite_text = true});
  ExpectParse(over, "OOPS", {17, "ERROR", ""}, "overwrite");
  ExpectParse(over, "other", {0, "other", ""}, "overwrite keeps unknown text");
}

TEST(SeverityParserTest, Errors) {
  auto bad = SeverityParser::Build({.parse_from = entry::NewBodyField(), .mapping = {{"error", 1.5}}}, {});
  EXPECT_EQ(bad.error().Message(), "type float64 cannot be parsed as a severity");
  EXPECT_EQ(SeverityParser::Build({}, {}).error().Message(), "missing required field 'parse_from'");
  SeverityParser p = Make({.parse_from = entry::NewBodyField({"level"})});
  EXPECT_EQ(Parse(p, "text").err,
            "log entry does not have the expected parse_from field: {\"parse_from\":\"body.level\"}");
}

}  // namespace
}  // namespace quarnel::helper
