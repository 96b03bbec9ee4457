/*
 * Checks flatten through a Rig: the table covers lifted keys, merging and refused values, and
 * DepthLimit tests both sides of kMaxDepth. A refused entry must still hold its original value, so
 * failing cases compare the entry as well as the error.
 */
#include "lumbra/operator/transformer/flatten/flatten.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::flatten {
namespace {

using testing::Make;
using testing::Rig;

class FlattenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

TEST_F(FlattenTest, Table) {
  // In the first case b is removed and its keys move up: a changes from 0 to 1, and the two c maps
  // merge into d and e. Only one level is lifted, so c itself stays a map.
  struct Case {
    const char* name;
    std::string field;
    entry::Value body;
    entry::Value attrs;
    std::string want;
    std::string error;
  } cases[] = {
      {"lifted keys overwrite and merge",
       "body.b",
       entry::Map{{"a", 0}, {"b", entry::Map{{"a", 1}, {"c", entry::Map{{"d", 2}}}}}, {"c", entry::Map{{"e", 3}}}},
       {},
       R"(body={"a":1,"c":{"d":2,"e":3}})",
       ""},
      {"attribute map", "attributes.request", "x",
       entry::Map{{"request", entry::Map{{"method", "GET"}, {"status", 200}}}},
       R"(body="x" attributes={"method":"GET","status":200})", ""},
      {"nested map stays a map",
       "body.a",
       entry::Map{{"a", entry::Map{{"b", entry::Map{{"c", 1}}}}}},
       {},
       R"(body={"b":{"c":1}})",
       ""},
      {"absent",
       "body.zz",
       entry::Map{{"a", 1}},
       {},
       R"(body={"a":1})",
       "apply flatten: field body.zz does not exist on entry"},
      {"text stays",
       "body.a",
       entry::Map{{"a", "t"}, {"b", 1}},
       {},
       R"(body={"a":"t","b":1})",
       "apply flatten: field body.a is not a map"},
  };
  for (auto& c : cases) {
    Rig r("type: flatten\nfield: " + c.field);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    EXPECT_EQ(r.op->Process(Context::Background(), Make(c.body, c.attrs)).Message(), c.error) << c.name;
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
  EXPECT_EQ(Rig("type: flatten").build.Message(), "invalid field type: <nil>");
}

// A map nested past the limit is refused with a clear error and left in
// place; one at the limit is flattened.
TEST_F(FlattenTest, DepthLimit) {
  // Built with moves only: an initializer list would copy the whole nest at
  // every level, a recursion as deep as the nest.
  auto nested = [](int depth) {
    entry::Value v = "leaf";
    // Each pass wraps the value so far in one more map, so the value under top has exactly depth
    // levels.
    for (int i = 0; i < depth; ++i) {
      entry::Map m;
      m.Put("k", std::move(v));
      v = std::move(m);
    }
    entry::Map top;
    top.Put("top", std::move(v));
    return top;
  };
  Rig r("type: flatten\nfield: body.top\non_error: send_quiet");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make(nested(kMaxDepth))));
  // Finding k directly in the body shows that top was replaced by its only key, so exactly 1000
  // levels are accepted.
  EXPECT_NE(r.sink->received[0]->body.AsMap()->Find("k"), nullptr);

  Rig loud("type: flatten\nfield: body.top");
  ASSERT_FALSE(loud.build);
  // One level more gives 1001, which is refused. The check for top below then confirms that the
  // value, deleted at the start of Transform, was set back.
  EXPECT_EQ(loud.op->Process(Context::Background(), Make(nested(kMaxDepth + 1))).Message(),
            "apply flatten: field body.top is nested deeper than 1000 levels");
  EXPECT_NE(loud.sink->received[0]->body.AsMap()->Find("top"), nullptr);
  // The list, the map and the inner empty list count one each, well under the limit of 10.
  EXPECT_EQ(NestingDepth(entry::List{entry::Map{{"a", entry::List{}}}}, 10), 3);
}

}  // namespace
}  // namespace quarnel::transformer::flatten
