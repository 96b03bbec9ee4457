#include "internal/docgen/servicepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::docgen {
namespace {

using ::testing::HasSubstr;

std::string Table(const std::string& title, const std::string& declared, const std::string& name,
                  const std::string& type = "counter") {
  return "groups:\n  - title: \"" + title + "\"\n    declared: \"" + declared +
         "\"\n    about: \"About it.\"\n    instruments:\n      - name: \"" + name + "\"\n        type: " + type +
         "\n        unit: \"{item}\"\n        attributes: [\"a\", \"b\"]\n        description: \"Items | all\"\n";
}

TEST(SelfMetricsPageTest, GroupsOfEveryTableInTheOrderGivenWithTheirDeclaringTable) {
  Result<Catalogue> cat = ParseCatalogues({{"b/telemetry.yaml", Table("Second", "b/metadata.py", "tessark_b")},
                                           {"empty/telemetry.yaml", "groups: []\n"},
                                           {"a/telemetry.yaml", Table("First", "a/metadata.py", "tessark_a")}});
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  const std::string page = RenderSelfMetrics(*cat);
  EXPECT_THAT(page, HasSubstr("from the telemetry tables of the components' metadata.py"));
  const size_t second = page.find("## Second"), first = page.find("## First");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_THAT(page, HasSubstr("About it. Declared in `b/metadata.py`."));
  EXPECT_THAT(page, HasSubstr("| `tessark_a` | counter | `{item}` | `a`, `b` | Items \\| all |"));
}

TEST(SelfMetricsPageTest, RefusesNamingTheTable) {
  struct Case {
    std::string name, second, want;
  };
  const std::vector<Case> cases = {
      {"a name in two tables", Table("Two", "b/metadata.py", "tessark_a"), "b/telemetry.yaml: tessark_a: listed twice"},
      {"an unknown type", Table("Two", "b/metadata.py", "tessark_b", "meter"),
       "b/telemetry.yaml: tessark_b: unknown type \"meter\""},
      {"an unknown key", "groups:\n  - title: x\n    declared: y\n    colour: red\n", "b/telemetry.yaml: "},
      {"no map", "- one\n", "b/telemetry.yaml: not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Catalogue> cat = ParseCatalogues(
        {{"a/telemetry.yaml", Table("One", "a/metadata.py", "tessark_a")}, {"b/telemetry.yaml", c.second}});
    ASSERT_FALSE(cat.ok());
    EXPECT_THAT(cat.error().Message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace quarnel::docgen
