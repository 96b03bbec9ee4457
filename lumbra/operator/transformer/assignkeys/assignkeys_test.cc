/*
 * Checks assign_keys through a Rig: each case gives a list, the configured keys, and both the
 * resulting entry and the error text. Failing cases also compare the entry, since a refused list
 * must reach the sink unchanged. The last checks cover builds with required keys left out.
 */
#include "lumbra/operator/transformer/assignkeys/assignkeys.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::assignkeys {
namespace {

using testing::Make;
using testing::Rig;

class AssignKeysTest : public ::testing::Test {
 protected:
  // Register adds the type only while its gate is on, so these tests depend on the gate being
  // enabled at this point.
  static void SetUpTestSuite() { Register(); }
};

TEST_F(AssignKeysTest, Table) {
  struct Case {
    const char* name;
    std::string yaml;
    entry::Value body;
    std::string want;
    std::string error;
  } cases[] = {
      {"pairs", "field: body\nkeys: [a, b]", entry::List{1, 2}, R"(body={"a":1,"b":2})", ""},
      {"nested field", "field: body.l\nkeys: [a]", entry::Map{{"l", entry::List{"x"}}, {"o", 1}},
       R"(body={"l":{"a":"x"},"o":1})", ""},
      {"repeated key keeps the later value", "field: body\nkeys: [a, a]", entry::List{1, 2}, R"(body={"a":2})", ""},
      {"too many values", "field: body\nkeys: [a, b]", entry::List{1, 2, 3}, "body=[1,2,3]",
       "apply assign_keys: field body contains 3 values while expected keys are [a b] contain 2 keys"},
      {"empty list", "field: body\nkeys: [a]", entry::List{}, "body=[]",
       "apply assign_keys: field body contains 0 values while expected keys are [a] contain 1 keys"},
      {"text", "field: body\nkeys: [a]", "t", R"(body="t")",
       "apply assign_keys: couldn't convert field body to []interface {}"},
      {"missing", "field: body.nope\nkeys: [a]", entry::Map{}, "body={}",
       "apply assign_keys: field body.nope does not exist on entry"},
  };
  for (auto& c : cases) {
    Rig r("type: assign_keys\n" + c.yaml);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    // One comparison serves both outcomes, as a successful Process yields an empty message.
    // Transform checks the length before it moves the list out, which is why [1,2,3] with two keys
    // comes back whole.
    EXPECT_EQ(r.op->Process(Context::Background(), Make(c.body)).Message(), c.error) << c.name;
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
  // Neither key is set here, yet only keys is reported, because Build checks it before field and
  // returns at the first error.
  EXPECT_EQ(Rig("type: assign_keys").build.Message(), "assign_keys missing required field keys");
  EXPECT_EQ(Rig("type: assign_keys\nkeys: [a]").build.Message(), "invalid field type: <nil>");
}

}  // namespace
}  // namespace quarnel::transformer::assignkeys
