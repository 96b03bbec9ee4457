/*
 * Checks copy through a Rig: the table pairs a from and a to field with the expected entry and
 * error text, and BuildErrors covers configurations that are refused. The source must still be
 * present after each successful copy, so the expected text shows both places.
 */
#include "lumbra/operator/transformer/copy/copy.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::copy {
namespace {

using testing::Make;
using testing::Rig;

class CopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

TEST_F(CopyTest, Table) {
  // When both sides are maps they merge: k changes from 0 to 1, j is added and z stays. When the
  // target lies inside the source, x must hold the body as it was before the set, {"a":1}, and not
  // contain itself.
  struct Case {
    const char* name;
    std::string yaml;
    entry::Value body;
    entry::Value attrs;
    std::string want;
    std::string error;
  } cases[] = {
      {"text over text",
       "from: body.a\nto: body.b",
       entry::Map{{"a", "x"}, {"b", "y"}},
       {},
       R"(body={"a":"x","b":"x"})",
       ""},
      {"map merges into map",
       "from: body.a\nto: body.b",
       entry::Map{{"a", entry::Map{{"k", 1}, {"j", 2}}}, {"b", entry::Map{{"k", 0}, {"z", 9}}}},
       {},
       R"(body={"a":{"j":2,"k":1},"b":{"j":2,"k":1,"z":9}})",
       ""},
      {"into the attributes",
       "from: body\nto: attributes.copy",
       "line",
       {},
       R"(body="line" attributes={"copy":"line"})",
       ""},
      {"target inside the copied map",
       "from: body\nto: body.x",
       entry::Map{{"a", 1}},
       {},
       R"(body={"a":1,"x":{"a":1}})",
       ""},
      {"missing source", "from: attributes.a\nto: attributes.b", "x", entry::Map{{"c", 1}},
       R"(body="x" attributes={"c":1})", "copy: from field does not exist in this entry: attributes.a"},
  };
  for (auto& c : cases) {
    // No on_error is set, and the entry with the missing source is still expected at the sink,
    // unchanged, alongside the returned error.
    Rig r("type: copy\n" + c.yaml);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    EXPECT_EQ(r.op->Process(Context::Background(), Make(c.body, c.attrs)).Message(), c.error) << c.name;
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
}

TEST_F(CopyTest, BuildErrors) {
  EXPECT_EQ(Rig("type: copy\nto: body").build.Message(), "copy: missing from field");
  EXPECT_EQ(Rig("type: copy\nfrom: body").build.Message(), "copy: missing to field");
  // Build collects both missing fields before it returns, so one attempt reports the two messages
  // on separate lines.
  EXPECT_EQ(Rig("type: copy").build.Message(), "copy: missing from field\ncopy: missing to field");
  EXPECT_TRUE(Rig("type: copy\nfrom: attributes\nto: body")
                  .build.Message()
                  .find("attributes cannot be referenced without subfield") != std::string::npos);
}

}  // namespace
}  // namespace quarnel::transformer::copy
