/*
 * Checks the unquoting of quoted literals, first by direct calls and then through a configured
 * operator. The table runs its inputs through Unquote and compares either the resulting text or
 * the error message. The operator test sends four entries through one Rig, so the order of its
 * Process calls is the order of the expected bodies.
 */
#include "lumbra/operator/transformer/unquote/unquote.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::unquote {
namespace {

using testing::Make;
using testing::Rig;

TEST(UnquoteTest, Literals) {
  struct Case {
    std::string in;
    // A case that should succeed cannot want exactly this text, because the loop takes it as the
    // mark for failure.
    std::string want;  // "!" for invalid syntax
  } cases[] = {
      {R"("a\nb")", "a\nb"},
      {R"("tab\t \\ \" \x41 \101 \u00e9 \U0001F600")", "tab\t \\ \" A A \xC3\xA9 \xF0\x9F\x98\x80"},
      {R"("\a\b\f\r\v")", "\a\b\f\r\v"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {R"('x')", "x"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {"'\xC3\xA9'", "\xC3\xA9"},
      {"''", ""},
      {"`a\\n\r\nb`", "a\\n\nb"},
      {"\"\"", ""},
      {"plain", "!"},
      {R"("a" )", "!"},
      {R"('ab')", "!"},
      {"\"a\nb\"", "!"},
      {R"("a"b")", "!"},
      {R"("\q")", "!"},
      {R"("\'")", "!"},
      {R"('\"')", "!"},
      {R"("\400")", "!"},
      {R"("\ud800")", "!"},
      {R"("\U00110000")", "!"},
      {R"("\x4")", "!"},
      {"\"", "!"},
      {"`a`b`", "!"},
      {"'''", "!"},
      {"\"abc", "!"},
  };
  // The kind of quote decides which escapes are valid: \' passes between single quotes but not
  // double quotes, and backquotes keep \n as two characters yet drop a carriage return.
  for (const auto& c : cases) {
    auto got = Unquote(c.in);
    if (c.want == "!") {
      EXPECT_EQ(got.error().Message(), "invalid syntax") << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got.value(), c.want) << c.in;
    }
  }
}

TEST(UnquoteTest, Operator) {
  Register();
  Rig r("type: unquote\nfield: body.q");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make(entry::Map{{"q", R"("a\tb")"}})));
  EXPECT_EQ(r.op->Process(Context::Background(), Make(entry::Map{{"q", "bare"}})).Message(), "invalid syntax");
  EXPECT_EQ(r.op->Process(Context::Background(), Make(entry::Map{{"q", 5}})).Message(), "type int cannot be unquoted");
  EXPECT_FALSE(r.op->Process(Context::Background(), Make(entry::Map{{"other", 1}})));
  // Both failed entries still arrive with their bodies unchanged, and the entry without the field
  // passes through without an error.
  EXPECT_EQ(r.Got(), (std::vector<std::string>{R"(body={"q":"a\tb"})", R"(body={"q":"bare"})", R"(body={"q":5})",
                                               R"(body={"other":1})"}));
  EXPECT_EQ(Rig("type: unquote").build.Message(), "unquote: missing required field 'field'");
}

}  // namespace
}  // namespace quarnel::transformer::unquote
