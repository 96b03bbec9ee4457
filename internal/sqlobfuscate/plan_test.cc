#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

const PlanOptions kPostgresPlan = {
    .keep_keys = {"Node Type", "Relation Name", "Plan Rows", "Total Cost", "Parallel Aware", "Sort Key"},
    .sql_keys = {"Filter", "Index Cond", "Output"},
    .sql = {.dialect = Dialect::kPostgreSQL, .keep_null = true, .keep_booleans = true},
};

TEST(PlanTest, RewritesValuesByKey) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      // A PostgreSQL plan: kept keys keep their values (arrays too), SQL
      // keys are obfuscated, every other scalar becomes "?", key order stays.
      {R"j([{"Plan": {"Node Type": "Index Scan", "Parallel Aware": false, "Relation Name": "users",
          "Alias": "u", "Plan Rows": 1, "Total Cost": 8.29, "Index Cond": "(id = 42)",
          "Filter": "((name)::text = 'bob'::text)", "Sort Key": ["u.id", "u.name"],
          "Output": ["u.id", "'x'"], "Startup Cost": 0.28}}])j",
       R"j([{"Plan":{"Node Type":"Index Scan","Parallel Aware":false,"Relation Name":"users","Alias":"?",)j"
       R"j("Plan Rows":1,"Total Cost":8.29,"Index Cond":"(id = ?)","Filter":"((name)::text = ?::text)",)j"
       R"j("Sort Key":["u.id","u.name"],"Output":["?","?"],"Startup Cost":"?"}}])j"},
      // A comment in a SQL value keeps no text.
      {R"j({"Filter": "((id = 42) /* user=alice */)"})j", R"j({"Filter":"((id = ?) /**/)"})j"},
      // A SQL value the statement obfuscation rejects becomes "?".
      {R"j({"Filter": "(a = 'open)"})j", R"j({"Filter":"?"})j"},
      // Strings are escaped on the way out; null and true are scalars like any other.
      {R"j({"Node Type": "a\"b\\c\n\u0001", "x": null, "y": true, "z": {}, "w": []})j",
       R"j({"Node Type":"a\"b\\c\n\u0001","x":"?","y":"?","z":{},"w":[]})j"},
      {"", ""},
      {"  7  ", R"j("?")j"},
  };
  for (const Case& c : cases) {
    auto got = ObfuscatePlan(c.in, kPostgresPlan);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(PlanTest, MySQLPlanKeys) {
  const PlanOptions opts = {
      .keep_keys = {"query_block", "select_id", "cost_info", "table"},
      .sql_keys = {"attached_condition"},
      .sql = {.dialect = Dialect::kMySQL},
  };
  // "table" is kept whole: its attached_condition stays as it is; the one
  // outside it is obfuscated.
  auto got = ObfuscatePlan(
      R"j({"query_block": {"select_id": 1}, "nested_loop": [{"table": {"table_name": "t", "attached_condition": "(`t`.`a` = 5)"}},
          {"attached_condition": "(`t`.`b` = 'secret')", "rows": 10}]})j",
      opts);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(
      *got,
      R"j({"query_block":{"select_id":1},"nested_loop":[{"table":{"table_name":"t","attached_condition":"(`t`.`a` = 5)"}},)j"
      R"j({"attached_condition":"(`t`.`b` = ?)","rows":"?"}]})j");
}

TEST(PlanTest, MalformedAndTooDeepAreErrors) {
  for (std::string_view in : {"{", R"j({"a": })j", R"j({"a": 1} x)j", "[1,]", "nul", R"j({"a": "\x"})j", "   "}) {
    auto got = ObfuscatePlan(in, kPostgresPlan);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message().rfind("malformed JSON plan: ", 0), 0u) << got.error().Message();
  }
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = ObfuscatePlan(nested(kMaxPlanDepth), kPostgresPlan);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, nested(kMaxPlanDepth));
  auto deep = ObfuscatePlan(nested(kMaxPlanDepth + 1), kPostgresPlan);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "JSON plan nested deeper than 512 levels");
}

}  // namespace
}  // namespace quarnel::sqlobfuscate
