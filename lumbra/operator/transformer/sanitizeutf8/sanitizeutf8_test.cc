/*
 * Tests the repair function directly on byte strings, then the operator built from YAML on its
 * default field and on a named one. The expected texts show that a run of bad bytes shrinks to one
 * mark while valid text around it stays.
 */
#include "lumbra/operator/transformer/sanitizeutf8/sanitizeutf8.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::sanitizeutf8 {
namespace {

using testing::Make;
using testing::Rig;

// Some literals are split because a hex escape takes in each hex digit that follows: "\xFEb" would
// read b as part of the escape. The surrogate case has three bad bytes, ED A0 80, yet expects one
// mark.
TEST(SanitizeUTF8Test, Repairs) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid
      {"\xC0\xAF", "\xEF\xBF\xBD"},                                                                  // overlong
      {"x\xED\xA0\x80y", "x\xEF\xBF\xBDy"},                                                          // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},                                                          // above U+10FFFF
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                                                          // cut sequence
      {"\xFF"
       "a\xFF",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.in;
}

TEST(SanitizeUTF8Test, Operator) {
  Register();
  Rig r("type: sanitize_utf8");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make("a\xFF\xFE"
                                                         "b")));
  EXPECT_EQ(*r.sink->received[0]->body.AsString(),
            "a\xEF\xBF\xBD"
            "b");
  // The map is refused, and the message names body, the field used when none is configured.
  EXPECT_EQ(r.op->Process(Context::Background(), Make(entry::Map{{"k", 1}})).Message(),
            "field 'body' is not a string, got map[string]interface {}");

  Rig attr("type: sanitize_utf8\nfield: attributes.x");
  ASSERT_FALSE(attr.build);
  EXPECT_FALSE(attr.op->Process(Context::Background(), Make("\xFF", entry::Map{{"y", 1}})));  // field absent: untouched
  // The bad byte in the body stays, since only attributes.x is looked at.
  EXPECT_EQ(*attr.sink->received[0]->body.AsString(), "\xFF");
  EXPECT_EQ(Rig("type: sanitize_utf8\non_error: nope").build.Message(),
            "failed to build transformer config: operator config has an invalid `on_error` field.: "
            "{\"on_error\":\"nope\"}");
}

}  // namespace
}  // namespace quarnel::transformer::sanitizeutf8
