/*
 * Takes the add transformer from YAML to output: a Rig is built from the configuration text,
 * entries from Make go through Process or ProcessBatch, and Got() is compared as rendered text.
 * The table covers literals, merging and EXPR(...) values; the other tests cover sharing of the
 * configured value, on_error and if. The type must be registered before a Rig names it, so the
 * fixture does that first.
 */
#include "lumbra/operator/transformer/add/add.h"

#include <cstdlib>

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::add {
namespace {

using testing::Make;
using testing::Rig;

class AddTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

TEST_F(AddTest, SetsValuesAndExpressions) {
  ::setenv("QUARNEL_ADD_TEST_VAR", "from-env", 1);
  // In the expected text an unset body reads null, and attributes or resource appear only where
  // they hold something. In the map case a comes from the configuration and b was already on the
  // entry, so a plain overwrite would lose b.
  struct Case {
    const char* name;
    std::string yaml;
    entry::Value body;
    entry::Value attrs;
    std::string want;
  } cases[] = {
      {"text on body", "type: add\nfield: body\nvalue: hi", "old", {}, R"(body="hi")"},
      {"key into text body", "type: add\nfield: body.x\nvalue: 1", "old", {}, R"(body={"x":1})"},
      {"map merges",
       "type: add\nfield: attributes.m\nvalue: {a: 1}",
       {},
       entry::Map{{"m", entry::Map{{"b", 2}}}},
       R"(body=null attributes={"m":{"a":1,"b":2}})"},
      {"expression", "type: add\nfield: body.y\nvalue: EXPR(attributes.x)", entry::Map{}, entry::Map{{"x", "v"}},
       R"(body={"y":"v"} attributes={"x":"v"})"},
      {"expression of absent",
       "type: add\nfield: body.y\nvalue: EXPR(attributes.x)",
       entry::Map{},
       {},
       R"(body={"y":null})"},
      {"env", "type: add\nfield: body\nvalue: EXPR(env(\"QUARNEL_ADD_TEST_VAR\"))", {}, {}, R"(body="from-env")"},
      {"unset env", "type: add\nfield: body\nvalue: EXPR(env(\"QUARNEL_ADD_TEST_NOT_SET\"))", {}, {}, R"(body="")"},
      {"blank before EXPR is literal", "type: add\nfield: body\nvalue: ' EXPR(x)'", {}, {}, R"x(body=" EXPR(x)")x"},
      {"no closing parenthesis is literal", "type: add\nfield: body\nvalue: EXPR(x", {}, {}, R"(body="EXPR(x")"},
      {"list", "type: add\nfield: resource.l\nvalue: [1, a]", {}, {}, R"(body=null resource={"l":[1,"a"]})"},
  };
  for (auto& c : cases) {
    Rig r(c.yaml);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    EXPECT_FALSE(r.op->Process(Context::Background(), Make(c.body, c.attrs))) << c.name;
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
}

TEST_F(AddTest, ConfiguredValueIsNotSharedBetweenEntries) {
  Rig r("type: add\nfield: body\nvalue: {a: {b: 1}}");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make({})));
  // Changes the nested map inside the first delivered entry. If that map were shared with the
  // configuration, the second entry would show b as 99 instead of 1.
  r.sink->received[0]->body.AsMap()->Find("a")->AsMap()->Put("b", 99);
  EXPECT_FALSE(r.op->Process(Context::Background(), Make({})));
  EXPECT_EQ(r.Got()[1], R"(body={"a":{"b":1}})");
}

TEST_F(AddTest, ErrorsAndModes) {
  Rig bad("type: add\nfield: body\nvalue: EXPR(1 +)");
  EXPECT_TRUE(bad.build.Message().starts_with("failed to compile expression '1 +': ")) << bad.build.Message();
  Rig no_field("type: add\nvalue: 1");
  EXPECT_EQ(no_field.build.Message(), "add: missing required field 'field'");

  // A missing value, unlike a missing field, passes the build and fails in Process. Under send the
  // entry still arrives unchanged, while the error is both returned and logged once.
  Rig none("type: add\nfield: body\non_error: send");
  ASSERT_FALSE(none.build);
  EXPECT_EQ(none.op->Process(Context::Background(), Make("x")).Message(), "add: missing required field 'value'");
  EXPECT_EQ(none.Got(), std::vector<std::string>{R"(body="x")"});
  EXPECT_EQ(none.ErrorLogs(), 1u);

  // A batch of three where the middle one fails under drop.
  Rig drop("type: add\nfield: body.v\nvalue: EXPR(body.n + 1)\non_error: drop");
  ASSERT_FALSE(drop.build);
  // With n as 1, "text" and 3, the expression gives 2, an error and 4. The sink must therefore see
  // one batch of two, and the failure must still be returned.
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Make(entry::Map{{"n", 1}}));
  batch.push_back(Make(entry::Map{{"n", "text"}}));
  batch.push_back(Make(entry::Map{{"n", 3}}));
  Error err = drop.op->ProcessBatch(Context::Background(), std::move(batch));
  EXPECT_TRUE(err.Message().starts_with("evaluate value_expr: ")) << err.Message();
  EXPECT_EQ(drop.sink->batches, std::vector<size_t>{2});
  EXPECT_EQ(drop.Got(), (std::vector<std::string>{R"(body={"n":1,"v":2})", R"(body={"n":3,"v":4})"}));

  // An entry that does not satisfy if is passed on untouched rather than dropped: "keep" becomes
  // "x", "other" stays as it was.
  Rig skip("type: add\nfield: body\nvalue: x\nif: body == 'keep'");
  ASSERT_FALSE(skip.build);
  EXPECT_FALSE(skip.op->Process(Context::Background(), Make("keep")));
  EXPECT_FALSE(skip.op->Process(Context::Background(), Make("other")));
  EXPECT_EQ(skip.Got(), (std::vector<std::string>{R"(body="x")", R"(body="other")"}));
}

}  // namespace
}  // namespace quarnel::transformer::add
