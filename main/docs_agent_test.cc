// The example configurations of the component reference
// (internal/docgen/components/*.yaml, shown on docs/components/): each one
// that names only components of the agent's table passes `validate`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/agent_process.h"

namespace quarnel::agenttest {
namespace {

TEST(DocsAgentTest, EveryReferenceExampleValidates) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  std::vector<std::filesystem::path> examples;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(source) / "internal/docgen/components")) {
    if (e.path().extension() == ".yaml") examples.push_back(e.path());
  }
  std::sort(examples.begin(), examples.end());
  ASSERT_FALSE(examples.empty());
  const std::string table = RunCommand("components").output;
  ASSERT_NE(table.find("name: otlp\n"), std::string::npos) << "the table lists its types as read here:\n" << table;
  for (const auto& path : examples) {
    const std::string type = path.stem().string();
    // A component outside the agent's table (delta_to_cumulative) has its
    // example checked by the generator against its own factory.
    if (table.find("name: " + type + "\n") == std::string::npos) continue;
    const CommandRun r = RunCommand("validate --config=file:" + path.string());
    EXPECT_EQ(r.status, 0) << path << ":\n" << r.output;
  }
}

}  // namespace
}  // namespace quarnel::agenttest
