/*
 * Checks ReplaceAll directly on a table of expressions, texts and templates, then the operator as
 * built from configuration text. The operator test covers the built-in expression, values that are
 * not text, an absent field and the errors of Build.
 */
#include "lumbra/operator/transformer/regexreplace/regexreplace.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::regexreplace {
namespace {

using testing::Make;
using testing::Rig;

TEST(RegexReplaceTest, ReplaceAllExpandsReferences) {
  // The last four expressions can match empty text. In the final case the two-byte letter is
  // replaced as a whole, the empty match right after it adds nothing, and the one after "x" gives
  // the second "-".
  struct Case {
    const char* re;
    std::string text;
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // group named 1W: absent
      {"a(?P<mid>x*)b", "axb", "[$mid]", "[x]"},
      {"a(?P<mid>x*)b", "axb", "[${mid}]", "[x]"},
      {"ab", "ab ab", "$1", " "},          // no such group
      {"(a)|(b)", "ab", "<$2>", "<><b>"},  // group that took no part
      {"b", "abc", "$$", "a$c"},
      {"b", "abc", "$", "a$c"},
      {"b", "abc", "${x", "a${xc"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"^", "ab", ">", ">ab"},
      {"\xC3\xA9*", "\xC3\xA9x", "-", "-x-"},
  };
  for (const auto& c : cases) {
    RE2 re(c.re);
    ASSERT_TRUE(re.ok()) << c.re;
    EXPECT_EQ(ReplaceAll(re, c.text, c.tmpl), c.want) << c.re << " " << c.text << " " << c.tmpl;
  }
}

TEST(RegexReplaceTest, Operator) {
  Register();
  // No replace_with is given, so the template is empty and each sequence is simply deleted.
  Rig ansi("type: regex_replace\nregex_name: ansi_control_sequences\nfield: body");
  ASSERT_FALSE(ansi.build) << ansi.build.Message();
  EXPECT_FALSE(ansi.op->Process(Context::Background(), Make("\x1B[31mred\x1B[0m and the rest \x1B[1;4m")));
  EXPECT_EQ(*ansi.sink->received[0]->body.AsString(), "red and the rest ");
  EXPECT_EQ(ansi.op->Process(Context::Background(), Make(entry::Map{{"a", 1}})).Message(),
            "type map[string]interface {} cannot be handled");
  EXPECT_EQ(ansi.op->Process(Context::Background(), Make(5)).Message(), "type int cannot be handled");

  // The expression would match the body "xx", but the field is attributes.a, which the entry
  // lacks, so the body must arrive untouched.
  Rig missing("type: regex_replace\nregex: x\nfield: attributes.a");
  ASSERT_FALSE(missing.build);
  EXPECT_FALSE(missing.op->Process(Context::Background(), Make("xx")));
  EXPECT_EQ(*missing.sink->received[0]->body.AsString(), "xx");

  EXPECT_EQ(Rig("type: regex_replace\nfield: body").build.Message(), "either regex or regex_name must be set");
  // Setting both is refused with the same message as setting neither.
  EXPECT_EQ(Rig("type: regex_replace\nregex: a\nregex_name: ansi_control_sequences\nfield: body").build.Message(),
            "either regex or regex_name must be set");
  EXPECT_EQ(Rig("type: regex_replace\nregex_name: colours\nfield: body").build.Message(),
            "regex_name colours is unknown");
  // The message is RE2's own, passed on by GetRegexp.
  EXPECT_EQ(Rig("type: regex_replace\nregex: '(a'\nfield: body").build.Message(), "missing ): (a");
}

}  // namespace
}  // namespace quarnel::transformer::regexreplace
