/*
 * Runs the operator, built from configuration text, on one entry per table row and compares both
 * the error and the entry that reaches the sink. A last check covers a configuration without a
 * field.
 */
#include "lumbra/operator/transformer/remove/remove.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::remove {
namespace {

using testing::Make;
using testing::Rig;

class RemoveTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the type is registered before a Rig names
  // it.
  static void SetUpTestSuite() { Register(); }
};

TEST_F(RemoveTest, Table) {
  struct Case {
    const char* name;
    std::string field;
    entry::Value body;
    entry::Value attrs;
    entry::Value res;
    // Text form of the entry expected at the sink. Empty attributes or resource do not appear in
    // it, while an empty body shows as body=null.
    std::string want;
    // Empty where Process must succeed.
    std::string error;
  } cases[] = {
      {"a body key", "body.a", entry::Map{{"a", 1}, {"b", 2}}, {}, {}, R"(body={"b":2})", ""},
      {"whole body", "body", entry::Map{{"a", 1}}, entry::Map{{"k", 1}}, {}, R"(body=null attributes={"k":1})", ""},
      {"absent body", "body", {}, {}, {}, "body=null", ""},
      {"all attributes", "attributes", "x", entry::Map{{"k", 1}}, entry::Map{{"r", 1}}, R"(body="x" resource={"r":1})",
       ""},
      {"absent attributes", "attributes", "x", {}, {}, R"(body="x")", ""},
      {"whole resource", "resource", "x", {}, entry::Map{{"r", 1}}, R"(body="x")", ""},
      {"a resource key", "resource.r", "x", {}, entry::Map{{"r", 1}, {"s", 2}}, R"(body="x" resource={"s":2})", ""},
      {"through text",
       "attributes.a.b",
       "x",
       entry::Map{{"a", "t"}},
       {},
       R"(body="x" attributes={"a":"t"})",
       "remove: field does not exist: attributes.a.b"},
      {"no attributes at all",
       "attributes.a",
       "x",
       {},
       {},
       R"(body="x")",
       "remove: field does not exist: attributes.a"},
  };
  for (auto& c : cases) {
    Rig r("type: remove\nfield: " + c.field);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    EXPECT_EQ(r.op->Process(Context::Background(), Make(c.body, c.attrs, c.res)).Message(), c.error) << c.name;
    // Holds for the failing rows too: their entry still arrives, unchanged, although Process
    // returns an error.
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
  EXPECT_EQ(Rig("type: remove").build.Message(), "remove: field is empty");
}

}  // namespace
}  // namespace quarnel::transformer::remove
