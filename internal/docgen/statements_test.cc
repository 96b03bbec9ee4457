#include "internal/docgen/statements.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "tsl/internal/metadata/metadata.h"

namespace quarnel::docgen {
namespace {

// The experimental functions' gates on, as their examples need.
void EnableGates() {
  tsl::metadata::RegisterGates();
  for (const featuregate::Gate* g : {&tsl::metadata::EnableLambdaGate(), &tsl::metadata::EnableExperimentalGate()}) {
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(g->ID(), true));
  }
}

// The page cannot state a result the engine does not give: every
// function's example runs, parsed and executed in its context on its item,
// and prints exactly the result its entry states.
TEST(StatementExamples, EveryExamplePrintsItsResult) {
  EnableGates();
  Result<std::vector<ContextDoc>> contexts = StatementContexts();
  ASSERT_TRUE(contexts.ok()) << contexts.error().Message();
  std::set<std::string> ran;
  for (const ContextDoc& c : *contexts) {
    for (const FunctionDoc& f : c.statements) {
      if (!ran.insert(f.name).second) continue;
      Result<std::string> got = RunExample(f);
      if (!got.ok()) {
        ADD_FAILURE() << f.name << ": " << f.doc.example << ": " << got.error().Message();
        continue;
      }
      EXPECT_EQ(*got, f.doc.result) << f.name << " (" << f.context << "): " << f.doc.example;
    }
  }
  // The editors, the converters and the functions of one context alone all ran.
  for (const char* name :
       {"set", "Concat", "extract_sum_metric", "merge_histogram_buckets", "IsRootSpan", "ParseCEF"}) {
    EXPECT_TRUE(ran.contains(name)) << name;
  }
}

// The runner computes what it prints: statements change the item, a later
// path reads the change, items a statement adds are shown too, and a
// statement that does not bind or fails is an error naming it.
TEST(StatementExamples, RunnerShowsWhatTheStatementsLeave) {
  struct Case {
    std::string context, on;
    std::vector<std::string> statements;
    std::string shows, want;
  };
  const std::vector<Case> cases = {
      {"log", "", {}, R"(attributes["user"])", R"("ann")"},
      {"log", "", {R"(set(attributes["user"], Concat(["b", "c"], "-")))"}, R"(attributes["user"])", R"("b-c")"},
      {"log", "", {R"(delete_key(attributes, "user"))"}, R"(attributes["user"])", "null"},
      {"metric", "sum", {}, "name", R"("requests")"},
      {"metric", "histogram", {"copy_metric(\"copy\")"}, "name", R"("http.duration"; "copy")"},
      {"datapoint", "gauge", {}, R"(attributes["room"])", R"("a"; "b")"},
      {"span", "", {}, "name", R"("/users/42")"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RunStatements(c.context, c.on, c.statements, c.shows);
    ASSERT_TRUE(got.ok()) << c.context << " " << c.shows << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.context << " " << c.shows;
  }
  Result<std::string> unbound = RunStatements("log", "", {"nope(attributes)"}, "body");
  ASSERT_FALSE(unbound.ok());
  EXPECT_NE(unbound.error().Message().find("nope(attributes)"), std::string::npos) << unbound.error().Message();
  Result<std::string> no_item = RunStatements("metric", "counter", {}, "name");
  ASSERT_FALSE(no_item.ok());
  EXPECT_NE(no_item.error().Message().find("counter"), std::string::npos) << no_item.error().Message();
}

// The worked rename of the page moves the value and leaves no old key.
TEST(StatementExamples, RenameRecipeHoldsOnTheExampleRecord) {
  const Recipe& r = RenameRecipe();
  Result<std::string> got = RunStatements("log", "", r.statements, r.shows);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, r.result);
  Result<std::string> before = RunStatements("log", "", {}, r.shows);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_NE(*before, *got);
}

// A function without an entry fails the page naming it; so does an entry
// for a function no map holds.
TEST(StatementExamples, MissingAndStrayEntriesFailNamingTheFunction) {
  std::vector<std::span<const tsl::FunctionDoc>> tables = FunctionTables();
  const std::span<const tsl::FunctionDoc> first = tables.front();
  tables.erase(tables.begin());
  static constexpr tsl::FunctionDoc kStray[] = {{"NoSuchFunction", "d", "NoSuchFunction()", "1"}};
  tables.push_back(kStray);
  Result<std::vector<ContextDoc>> got = StatementContexts(tables);
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  for (const tsl::FunctionDoc& d : first)
    EXPECT_NE(msg.find("function " + std::string(d.name) + ":"), std::string::npos) << d.name;
  EXPECT_NE(msg.find("NoSuchFunction: described, but in no function map"), std::string::npos) << msg;
}

// The page shows each function's description, example and result, and
// says how to drop records and rename a key.
TEST(StatementExamples, PageShowsEntries) {
  Result<std::vector<ContextDoc>> contexts = StatementContexts();
  ASSERT_TRUE(contexts.ok()) << contexts.error().Message();
  const std::string page = RenderStatements(*contexts);
  for (const ContextDoc& c : *contexts) {
    for (const FunctionDoc& f : c.statements) {
      for (std::string_view text : {f.doc.description, f.doc.example, f.doc.result}) {
        EXPECT_NE(page.find(std::string(text)), std::string::npos) << f.name << ": " << text;
      }
    }
  }
  EXPECT_NE(page.find("To drop records, use the `filter` processor"), std::string::npos);
  for (const std::string& st : RenameRecipe().statements) EXPECT_NE(page.find(st), std::string::npos) << st;
}

}  // namespace
}  // namespace quarnel::docgen
