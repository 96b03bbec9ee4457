/*
 * Runs the move operator as configured: each table case builds it from YAML through the rig,
 * processes one entry, and compares the returned error text and the rendered entry that reached
 * the sink. Build errors for absent fields are checked separately.
 */
#include "lumbra/operator/transformer/move/move.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::move {
namespace {

using testing::Make;
using testing::Rig;

class MoveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

TEST_F(MoveTest, Table) {
  struct Case {
    const char* name;
    std::string yaml;
    entry::Value body;
    entry::Value attrs;
    std::string want;
    std::string error;
  } cases[] = {
      {"body under a key", "from: body\nto: body.x", "line", {}, R"(body={"x":"line"})", ""},
      {"text key becomes body", "from: body.x\nto: body", entry::Map{{"x", "t"}, {"y", 1}}, {}, R"(body="t")", ""},
      {"map key merges into the rest",
       "from: body.x\nto: body",
       entry::Map{{"x", entry::Map{{"a", 1}}}, {"y", 1}},
       {},
       R"(body={"a":1,"y":1})",
       ""},
      {"same path", "from: body.a\nto: body.a", entry::Map{{"a", 1}, {"b", 2}}, {}, R"(body={"a":1,"b":2})", ""},
      {"attribute to resource",
       "from: attributes.k\nto: resource.k",
       {},
       entry::Map{{"k", "v"}},
       R"(body=null attributes={} resource={"k":"v"})",
       ""},
      {"missing",
       "from: body.nope\nto: body.x",
       entry::Map{{"a", 1}},
       {},
       R"(body={"a":1})",
       "move: field does not exist: body.nope"},
  };
  for (auto& c : cases) {
    Rig r("type: move\n" + c.yaml);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    // Cases that should succeed have an empty `error`, because a success gives an empty message.
    EXPECT_EQ(r.op->Process(Context::Background(), Make(c.body, c.attrs)).Message(), c.error) << c.name;
    // The `missing` case expects one entry here too: after a failed move the entry still goes on,
    // with its body unchanged.
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
}

TEST_F(MoveTest, BuildErrors) {
  EXPECT_EQ(Rig("type: move\nto: body").build.Message(), "move: missing from field");
  EXPECT_EQ(Rig("type: move\nfrom: body").build.Message(), "move: missing to field");
  // Both absences are reported in one error, `from` first, one per line.
  EXPECT_EQ(Rig("type: move").build.Message(), "move: missing from field\nmove: missing to field");
}

}  // namespace
}  // namespace quarnel::transformer::move
