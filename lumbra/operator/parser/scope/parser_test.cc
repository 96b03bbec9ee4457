/*
 * Runs the scope name operator in a Rig over a table of field values and conditions. Each entry
 * starts with the scope name "before", so a row shows whether the operator wrote a new one.
 */
#include "lumbra/operator/parser/scope/parser.h"

#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::scope {
namespace {

using helper::testing::Rig;

Config Cfg(const char* parse_from, std::string if_expr = "") {
  Config c;
  c.transformer.output = {"out"};
  c.transformer.if_expr = std::move(if_expr);
  // A null pointer leaves `parse_from` unset, which the build error check needs.
  if (parse_from != nullptr) {
    EXPECT_TRUE(c.scope.parse_from.UnmarshalText(parse_from).ok());
  }
  return c;
}

entry::EntryPtr WithLib(entry::Value lib) {
  entry::EntryPtr e = entry::New();
  e->scope_name = "before";
  // A null value adds no attribute, which makes the row for the missing field.
  if (!lib.IsNull()) e->EnsureAttributes().Put("lib", std::move(lib));
  return e;
}

TEST(ScopeNameParserTest, Table) {
  EXPECT_EQ(Config().ID(), "scope_name_parser");
  EXPECT_EQ(Rig(Cfg(nullptr)).build_error.Message(), "missing required field 'parse_from'");
  struct Case {
    entry::Value lib;
    std::string if_expr;
    std::string want_scope;
    std::string err;
  } cases[] = {
      {"db", "", "db", ""},
      {nullptr, "", "before", "log entry does not have the expected parse_from field"},
      {int64_t{5}, "", "before", "parse_from field does not contain a string"},
      {"db", "false", "before", ""},
  };
  for (auto& c : cases) {
    Rig r(Cfg("attributes.lib", c.if_expr));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.Run(WithLib(c.lib)).substr(0, c.err.size()), c.err);
    // The entry is sent on once in each row, also after an error or when the condition is false.
    ASSERT_EQ(r.sink->received.size(), 1u);
    EXPECT_EQ(r.Last().scope_name, c.want_scope);
    if (!c.lib.IsNull()) {
      EXPECT_EQ(*r.Last().Attributes()->Find("lib"), c.lib);  // the field stays
    }
  }
}

}  // namespace
}  // namespace quarnel::parser::scope
