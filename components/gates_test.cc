/*
 * Checks RegisterGates against the source tree, and checks the scanner that reads the tree. The
 * first test compares the ids found in the sources with the registry before and after the call, so
 * it needs the sources at run time. The second writes a small tree of its own and expects exact
 * results, since a scanner that overlooked a form of registration would let the first test pass
 * wrongly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "components/components.h"
#include "components/testing/gate_sources.h"
#include "featuregate/registry.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::components {
namespace {

// Returns a copy of the ids, so a snapshot taken before RegisterGates is not changed by the call.
std::set<std::string> RegisteredIDs() {
  std::set<std::string> ids;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) { ids.insert(g.ID()); });
  return ids;
}

std::string Listed(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += "  " + id + "\n";
  return out;
}

// RegisterGates registers every gate the sources define, and nothing the
// scan of the sources does not see.
TEST(ComponentGatesTest, RegistersEveryGateTheSourcesDefine) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const gatesources::Found found = gatesources::GateIDsInSources(source);
  EXPECT_THAT(found.unrecognised, ::testing::IsEmpty())
      << "stages named outside a registration call this scan reads (an id as a string literal or a k... constant)";
  // An empty scan, as from a wrong directory, would leave nothing to be missing, so the test stops
  // here.
  ASSERT_FALSE(found.ids.empty());
  const std::set<std::string> before = RegisteredIDs();
  RegisterGates();
  const std::set<std::string> after = RegisteredIDs();
  std::set<std::string> missing, added, unseen;
  // std::set iterates in sorted order, which set_difference relies on. With found {a, b}, before
  // {c} and after {a, c, d}: missing is {b}, added is {a, d} and unseen is {d}. Taking the
  // difference from before keeps c, registered earlier by other code, out of the report.
  std::ranges::set_difference(found.ids, after, std::inserter(missing, missing.end()));
  std::ranges::set_difference(after, before, std::inserter(added, added.end()));
  std::ranges::set_difference(added, found.ids, std::inserter(unseen, unseen.end()));
  EXPECT_TRUE(missing.empty()) << "defined in the sources but not registered by RegisterGates:\n" << Listed(missing);
  EXPECT_TRUE(unseen.empty()) << "registered but not found in the sources:\n" << Listed(unseen);
  // A second call changes nothing (each gate registers once).
  EXPECT_NO_THROW(RegisterGates());
  EXPECT_EQ(RegisteredIDs(), after);
}

// Creates the parent folders first, because ofstream does not. The temporary stream closes at the
// end of its statement, so the text is on disk before the scan reads it.
void Write(const fstest::TempDir& root, const std::string& rel, const std::string& text) {
  const std::filesystem::path p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The scan reads an id given as a literal, as a constant of a header or in
// a generated member's table; it leaves out tests, benchmarks, fuzz
// targets, test support and the registry, and reports a registration whose
// id it cannot read.
TEST(ComponentGatesTest, SourceScanReadsEachFormOfRegistration) {
  const fstest::TempDir root("gate_sources");
  // The first gate has its id on the line after the call, so the scan must step back over line
  // breaks and the featuregate:: qualifier. Stage::Family is not one of the four stage names and
  // must be passed over without a report.
  Write(root, "a/gates.cc",
        "const Gate& A() {\n  static const Gate& g = featuregate::GlobalRegistry().MustRegister(\n"
        "      \"a.literal\", featuregate::Stage::Alpha,\n      {.description = \"x\"});\n  return g;\n}\n"
        "const Gate& B() { return Gate(kBGateID, featuregate::Stage::Beta, \"d\", \"v0.1.0\"); }\n"
        "const Gate& S() { return Register(\"a.stable\", Stage::Stable, \"d\"); }\n"
        "int Parse() { switch (stage_) { case Stage::Family: return 1; } return 0; }\n");
  // The constant lives in another file than its use, so it can only be resolved once the whole
  // tree has been read.
  Write(root, "a/metadata.h", "inline constexpr std::string_view kBGateID = \"b.constant\";\n");
  Write(root, "m/metadata.py",
        "MEMBER = {\n    \"gates\": [\n        {\"name\": \"V1\", \"id\": \"m.table\", \"stage\": \"alpha\",\n"
        "         \"from_version\": \"v0.1.0\"},\n    ],\n}\n");
  // From here to the build entry each id must stay out: by the _test.cc suffix, by the folders
  // bench, testing and build, or by the featuregate/ path.
  Write(root, "a/gates_test.cc", "auto& g = reg.MustRegister(\"test.only\", Stage::Alpha);\n");
  Write(root, "bench/x/x_bench.cc", "auto& g = reg.MustRegister(\"bench.gate\", Stage::Beta);\n");
  Write(root, "bench/y.cc", "auto& g = reg.MustRegister(\"bench.other\", Stage::Beta);\n");
  Write(root, "a/testing/helper.h", "auto& g = reg.MustRegister(\"helper.gate\", Stage::Alpha);\n");
  Write(root, "featuregate/registry.h", "//   MustRegister(\"doc.example\", featuregate::Stage::Alpha,\n");
  Write(root, "build/a/metadata.cc", "MustRegister(\"generated.copy\", featuregate::Stage::Alpha,\n");
  // The argument before the stage ends in a parenthesis, so it is neither a literal nor an
  // identifier.
  Write(root, "c/odd.cc",
        "namespace c {\n\nconst Gate& G() {\n  return reg.MustRegister(std::string(kId), Stage::Alpha);\n}\n");
  // This one looks like a usable constant, but no file defines kNowhere, so it fails only at the
  // final lookup.
  Write(root, "c/unknown.cc", "const Gate& G() { return Gate(kNowhere, Stage::Alpha); }\n");

  const gatesources::Found found = gatesources::GateIDsInSources(root.Path());
  EXPECT_EQ(found.ids, (std::set<std::string>{"a.literal", "a.stable", "b.constant", "m.table"}));
  std::vector<std::string> unrecognised = found.unrecognised;
  // Directory iteration has no specified order, and unresolved constants are appended after the
  // walk.
  std::ranges::sort(unrecognised);
  EXPECT_EQ(unrecognised, (std::vector<std::string>{
                              "c/odd.cc:4: return reg.MustRegister(std::string(kId), Stage::Alpha);",
                              "c/unknown.cc:1: const Gate& G() { return Gate(kNowhere, Stage::Alpha); }",
                          }));
}

}  // namespace
}  // namespace quarnel::components
