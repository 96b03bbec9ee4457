/*
 * Runs the severity operator in a Rig, with the body as the source field, over a table of values
 * and settings. The rows check the severity number, its text and the error together, and a last
 * case reads an attribute the entry lacks.
 */
#include "lumbra/operator/parser/severity/parser.h"

#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::severity {
namespace {

using helper::testing::Rig;

Config Cfg(bool overwrite = false, std::string if_expr = "") {
  Config c;
  c.transformer.output = {"out"};
  c.transformer.if_expr = std::move(if_expr);
  c.severity.overwrite_text = overwrite;
  EXPECT_TRUE(c.severity.parse_from.UnmarshalText("body").ok());
  return c;
}

TEST(SeverityParserTest, Table) {
  Config none;
  EXPECT_EQ(none.ID(), "severity_parser");
  EXPECT_EQ(Rig(none).build_error.Message(), "missing required field 'parse_from'");
  // The number 500 has no mapping here, so it gives Default with its digits as text. A value of an
  // unusable type leaves the text empty.
  struct Case {
    Config cfg;
    entry::Value body;
    entry::Severity want;
    std::string want_text;
    std::string err;
  } cases[] = {
      {Cfg(), "warning", entry::Severity::Warn, "warning", ""},
      {Cfg(true), "warning", entry::Severity::Warn, "WARN", ""},
      {Cfg(), "whatever", entry::Severity::Default, "whatever", ""},
      {Cfg(), int64_t{500}, entry::Severity::Default, "500", ""},
      {Cfg(), 1.5, entry::Severity::Default, "",
       "parse: type float64 cannot be a severity unless it is a whole number"},
      {Cfg(), entry::Map{}, entry::Severity::Default, "", "parse: type map[string]interface {} cannot be a severity"},
      {Cfg(false, "false"), "warning", entry::Severity::Default, "", ""},
  };
  for (auto& c : cases) {
    Rig r(c.cfg);
    ASSERT_TRUE(r.ok()) << r.build_error.Message();
    EXPECT_EQ(r.RunBody(c.body), c.err);
    // Failed and skipped entries are sent on as well.
    ASSERT_EQ(r.sink->received.size(), 1u);
    EXPECT_EQ(r.Last().severity, c.want);
    EXPECT_EQ(r.Last().severity_text, c.want_text);
  }
  Config attr = Cfg();
  ASSERT_TRUE(attr.severity.parse_from.UnmarshalText("attributes.sev").ok());
  Rig missing(attr);
  entry::EntryPtr e = entry::New();
  // The expected text is 53 characters long; only that much of the message is compared.
  EXPECT_EQ(missing.Run(std::move(e)).substr(0, 53), "log entry does not have the expected parse_from field");
}

}  // namespace
}  // namespace quarnel::parser::severity
