/*
 * Feeds small YAML catalogues through ParseCatalogues and checks either the error or the page
 * RenderSelfMetrics makes of the result. The success cases look for whole table rows as
 * substrings, so column order, backticks and escaping are pinned along with the values. The level
 * views are passed in as lambdas, which lets a test decide what is served at each level and record
 * what was asked.
 */
#include "internal/docgen/servicepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::docgen {
namespace {

using ::testing::HasSubstr;

// Builds a catalogue of one group with one instrument. The title also forms the meter name, so
// "Plain" gives "m/Plain". `extra` is spliced in between the meter and the instruments, so it must
// be whole lines, indented four spaces and ending in a newline, or the YAML breaks. The
// description holds a "|" so that rows show it escaped as "\|".
std::string Table(const std::string& title, const std::string& declared, const std::string& name,
                  const std::string& type = "counter", const std::string& extra = "") {
  return "groups:\n  - title: \"" + title + "\"\n    declared: \"" + declared +
         "\"\n    about: \"About it.\"\n    meter: \"m/" + title + "\"\n" + extra +
         "    instruments:\n      - name: \"" + name + "\"\n        type: " + type +
         "\n        unit: \"{item}\"\n        attributes: [\"a\", \"b\"]\n        description: \"Items | all\"\n";
}

TEST(SelfMetricsPageTest, GroupsOfEveryTableInTheOrderGivenWithTheirDeclaringTable) {
  // Second is given before First, so sorting by path or title would fail the order check; the
  // empty table between them must parse and not end the merge.
  Result<Catalogue> cat = ParseCatalogues({{"b/telemetry.yaml", Table("Second", "b/metadata.py", "tessark_b")},
                                           {"empty/telemetry.yaml", "groups: []\n"},
                                           {"a/telemetry.yaml", Table("First", "a/metadata.py", "tessark_a")}});
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  const std::string page = RenderSelfMetrics(
      *cat, [](const std::string&, const std::string&, const std::string&) { return true; });
  EXPECT_THAT(page, HasSubstr("from the telemetry tables of the components' metadata.py"));
  const size_t second = page.find("## Second"), first = page.find("## First");
  // A missing heading has to stop the test here: npos is the largest size_t, so an absent First
  // would pass the comparison below.
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_THAT(page, HasSubstr("About it. Meter `m/Second`, declared in `b/metadata.py`."));
  EXPECT_THAT(page, HasSubstr("| `tessark_a` | counter | `{item}` | `a`, `b` | `basic`, `normal`, `detailed` | "
                              "Items \\| all |"));
}

// The levels of a row are those whose views let the instrument of the
// group's meter through; a gate or a reason it is never recorded follows.
TEST(SelfMetricsPageTest, ServedAtTheLevelsTheViewsLetThrough) {
  Result<Catalogue> cat = ParseCatalogues(
      {{"a/telemetry.yaml", Table("Plain", "a/metadata.py", "tessark_a")},
       {"b/telemetry.yaml", Table("Gated", "b/metadata.py", "tessark_b", "counter", "    gate: \"g.x\"\n")},
       {"c/telemetry.yaml",
        Table("None", "c/metadata.py", "tessark_c", "counter", "    never: \"nothing makes it\"\n")},
       {"d/telemetry.yaml", Table("Off", "d/metadata.py", "tessark_d", "counter", "    gate: \"-g.old\"\n")}});
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  std::vector<std::string> asked;
  const std::string page = RenderSelfMetrics(
      *cat, [&](const std::string& level, const std::string& meter, const std::string& name) {
        // Records the calls as well as answering them, so both the order of the questions and the
        // absence of needless ones can be checked.
        asked.push_back(level + " " + meter + " " + name);
        return level == "detailed" || (level == "normal" && name == "tessark_b");
      });
  EXPECT_THAT(page, HasSubstr("| `tessark_a` | counter | `{item}` | `a`, `b` | `detailed` |"));
  EXPECT_THAT(page, HasSubstr("| `tessark_b` | counter | `{item}` | `a`, `b` | `normal`, `detailed`, with the gate "
                              "`g.x` |"));
  EXPECT_THAT(page, HasSubstr("| `tessark_c` | counter | `{item}` | `a`, `b` | never (nothing makes it) |"));
  // The leading "-" of "-g.old" is not printed; it turns into the word "off" after the gate's
  // name.
  EXPECT_THAT(page,
              HasSubstr("| `tessark_d` | counter | `{item}` | `a`, `b` | `detailed`, with the gate `g.old` off |"));
  // Levels are asked in order within each instrument, and groups in the order given. tessark_c is
  // absent because a `never` reason settles its cell without consulting the views.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "basic m/Plain tessark_a", "normal m/Plain tessark_a", "detailed m/Plain tessark_a",
                       "basic m/Gated tessark_b", "normal m/Gated tessark_b", "detailed m/Gated tessark_b",
                       "basic m/Off tessark_d", "normal m/Off tessark_d", "detailed m/Off tessark_d"}));
}

TEST(SelfMetricsPageTest, RefusesNamingTheTable) {
  struct Case {
    std::string name, second, want;
  };
  // Each entry is the text of the second table. Where only the path is expected, the rest of the
  // message is left open.
  const std::vector<Case> cases = {
      {"a name in two tables", Table("Two", "b/metadata.py", "tessark_a"), "b/telemetry.yaml: tessark_a: listed twice"},
      {"an unknown type", Table("Two", "b/metadata.py", "tessark_b", "meter"),
       "b/telemetry.yaml: tessark_b: unknown type \"meter\""},
      {"an unknown key", "groups:\n  - title: x\n    declared: y\n    colour: red\n", "b/telemetry.yaml: "},
      {"no meter", "groups:\n  - title: x\n    declared: y\n    about: z\n    instruments: []\n",
       "b/telemetry.yaml: a group without title, declared or meter"},
      {"no map", "- one\n", "b/telemetry.yaml: not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first table is valid in every case, so the error must name b/telemetry.yaml; a name used
    // in both is reported against the later one.
    Result<Catalogue> cat = ParseCatalogues(
        {{"a/telemetry.yaml", Table("One", "a/metadata.py", "tessark_a")}, {"b/telemetry.yaml", c.second}});
    ASSERT_FALSE(cat.ok());
    EXPECT_THAT(cat.error().Message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace quarnel::docgen
