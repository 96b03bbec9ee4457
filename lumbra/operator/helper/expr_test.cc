/*
 * Runs small expressions and expression strings against a sample entry and compares the results or
 * the error texts. Compiling comes first and needs no entry; evaluating then takes an environment
 * from the pool, runs, and gives it back, which EvalBool does by itself and the other tests do by
 * hand. Compile failures and evaluation failures are checked apart, because a wrong result type
 * shows only once an entry supplies the value.
 */
#include "lumbra/operator/helper/expr.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarnel::helper {
namespace {

using entry::Map;

// The body's `code` is an integer on purpose: the failing cases need a value that is not text. No
// resource is set, and the `len(resource) == 0` case relies on that.
entry::EntryPtr SampleEntry() {
  entry::EntryPtr e = entry::New();
  e->body = Map{{"msg", "GET /"}, {"code", entry::Int32{503}}, {"tags", entry::StringList{"a", "b"}}};
  e->AddAttribute("level", "warn");
  return e;
}

// One variable is set and the other removed first, so the two env() cases do not depend on what
// the process inherited.
TEST(ExprEnvTest, NamesAndEnvRewrite) {
  ::setenv("LUMBRA_TEST_VAR", "on", 1);
  ::unsetenv("LUMBRA_TEST_UNSET");
  struct Case {
    const char* src;
    bool want;
  } cases[] = {
      {R"(body.msg == "GET /" and $.code == 503)", true},
      {R"(attributes.level == "warn")", true},
      {R"(len(resource) == 0 and type(resource) == "map")", true},
      {R"("b" in body.tags)", true},
      {R"(env("LUMBRA_TEST_VAR") == "on")", true},
      {R"(env("LUMBRA_TEST_UNSET") == "")", true},
      {R"(timestamp == timestamp)", true},
      {R"(body.code > 600)", false},
  };
  entry::EntryPtr e = SampleEntry();
  for (const auto& c : cases) {
    auto prog = ExprCompileBool(c.src);
    ASSERT_TRUE(prog.ok()) << c.src << ": " << prog.error().Message();
    auto got = EvalBool(prog.value(), *e);
    ASSERT_TRUE(got.ok()) << c.src << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << c.src;
  }
}

TEST(ExprEnvTest, PooledEnvironmentShowsTheNewEntry) {
  entry::EntryPtr first = SampleEntry();
  expr::Scratch scratch;
  auto prog = ExprCompile("attributes.level ?? \"none\"");
  ASSERT_TRUE(prog.ok());
  ExprEnvPtr env = GetExprEnv(*first);
  EXPECT_EQ(prog.value().Run(*env, scratch).value().AsString(), "warn");
  PutExprEnv(std::move(env));
  entry::EntryPtr second = entry::New();
  env = GetExprEnv(*second);
  EXPECT_EQ(prog.value().Run(*env, scratch).value().AsString(), "none");
  PutExprEnv(std::move(env));
}

// Text around the expressions is kept even when empty: "EXPR(body.msg)" has one expression and the
// parts "" and "". An opening without its ")" is no error but stays literal, as in "x
// EXPR(body.msg".
TEST(ExprStringTest, BuildAndRender) {
  ::setenv("LUMBRA_TEST_VAR", "on", 1);
  struct Case {
    const char* text;
    std::vector<std::string> parts;
    const char* want;
  } cases[] = {
      {"plain text", {"plain text"}, "plain text"},
      {"EXPR(body.msg)", {"", ""}, "GET /"},
      {"a EXPR(attributes.level) b EXPR(body.msg) c", {"a ", " b ", " c"}, "a warn b GET / c"},
      {"x EXPR(body.msg", {"x EXPR(body.msg"}, "x EXPR(body.msg"},
      {"EXPR(body.msg) EXPR(oops", {"", " EXPR(oops"}, "GET / EXPR(oops"},
      {"EXPR((body.msg))", {"", ""}, "GET /"},
      {"EXPR(env(\"LUMBRA_TEST_VAR\"))!", {"", "!"}, "on!"},
      {"EXPR(env(\"LUMBRA_TEST_UNSET\"))", {"", ""}, ""},
  };
  entry::EntryPtr e = SampleEntry();
  for (const auto& c : cases) {
    auto s = BuildExprString(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s.value().sub_strings, c.parts) << c.text;
    EXPECT_EQ(s.value().sub_exprs.size() + 1, s.value().sub_strings.size()) << c.text;
    ExprEnvPtr env = GetExprEnv(*e);
    auto got = s.value().Render(*env);
    // The environment goes back before the assertions, since a failing ASSERT returns from the
    // test at once and would skip it.
    PutExprEnv(std::move(env));
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(ExprStringTest, Errors) {
  // The first ")" does not end the expression here: the text compiled runs on to the last one,
  // "body.msg) tail", and the compiler stops at the inner ")".
  auto bad = BuildExprString("EXPR(body.msg) tail)");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("compile embedded expression: unexpected token \")\""))
      << bad.error().Message();

  // Both texts compile; they fail only in Render, where the types are known. The integer 503 is
  // refused rather than turned into text.
  entry::EntryPtr e = SampleEntry();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"EXPR(body.code)", "embedded expression returned non-string 503"},
      {"EXPR(body.code + body.msg)",
       "render embedded expression: invalid operation: + (mismatched types int and string)"},
  };
  for (const auto& c : cases) {
    auto s = BuildExprString(c.text);
    ASSERT_TRUE(s.ok()) << c.text;
    ExprEnvPtr env = GetExprEnv(*e);
    auto got = s.value().Render(*env);
    PutExprEnv(std::move(env));
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(AttributerTest, SetsTextValues) {
  auto a = Attributer::Build({.attributes = {{"lit", "v"}, {"from", "EXPR(body.msg)"}}});
  ASSERT_TRUE(a.ok());
  auto id = Identifier::Build({.resource = {{"host", "h-EXPR(attributes.level)"}}});
  ASSERT_TRUE(id.ok());
  entry::EntryPtr e = SampleEntry();
  ASSERT_TRUE(a.value().Attribute(*e).ok());
  ASSERT_TRUE(id.value().Identify(*e).ok());
  // The attribute that was there before stays next to the two that were added.
  EXPECT_EQ(*e->Attributes(), (Map{{"level", "warn"}, {"from", "GET /"}, {"lit", "v"}}));
  EXPECT_EQ(*e->Resource(), (Map{{"host", "h-warn"}}));

  // Nothing configured: the entry is left as it is (no maps made).
  entry::EntryPtr bare = entry::New();
  ASSERT_TRUE(Attributer::Build({}).value().Attribute(*bare).ok());
  ASSERT_TRUE(Identifier::Build({}).value().Identify(*bare).ok());
  EXPECT_EQ(bare->Attributes(), nullptr);
  EXPECT_EQ(bare->Resource(), nullptr);

  auto failing = Attributer::Build({.attributes = {{"x", "EXPR(body.code)"}}});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing.value().Attribute(*e).Message(), "embedded expression returned non-string 503");
  // The prefix "compile embedded expression:" is 28 characters long; the compiler's own words
  // after it are left open.
  EXPECT_EQ(Attributer::Build({.attributes = {{"x", "EXPR(1 +)"}}}).error().Message().substr(0, 28),
            "compile embedded expression:");
}

}  // namespace
}  // namespace quarnel::helper
