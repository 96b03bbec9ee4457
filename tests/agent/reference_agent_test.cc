// What the agent prints about itself against what the reference and the
// shipped unit say: the stability of every signal of every component in
// `components` and in docs/components/README.md, and file_storage's
// default directories against the directories the systemd unit lets the
// agent write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest::reference {
namespace {

std::string Source() {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  return source == nullptr ? "" : source;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// "kind name" -> "signal (Stability), ..." of every receiver, processor and
// exporter that `components` prints, its signals in the index's order and
// those without a stability left out.
std::map<std::string, std::string> PrintedStability(const std::string& out) {
  static const std::vector<std::string> kOrder = {"logs", "metrics", "traces", "profiles"};
  static const std::map<std::string, std::string> kKinds = {
      {"receivers", "receiver"}, {"processors", "processor"}, {"exporters", "exporter"}};
  std::map<std::string, std::map<std::string, std::string>> by;
  std::istringstream in(out);
  std::string kind, name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      const std::string key = line.substr(0, line.find(':'));
      kind = kKinds.contains(key) ? kKinds.at(key) : "";
      continue;
    }
    if (kind.empty()) continue;
    const std::string t = Trim(line);
    if (t.starts_with("name: ")) {
      name = t.substr(6);
      by[kind + " " + name];
    } else if (line.starts_with("          ") && t.find(": ") != std::string::npos) {
      const std::string signal = t.substr(0, t.find(": ")), level = t.substr(t.find(": ") + 2);
      if (level != "Undefined") by[kind + " " + name][signal] = level;
    }
  }
  std::map<std::string, std::string> result;
  for (const auto& [key, signals] : by) {
    std::string text;
    for (const std::string& s : kOrder) {
      if (signals.contains(s)) text += (text.empty() ? "" : ", ") + s + " (" + signals.at(s) + ")";
    }
    for (const auto& [s, level] : signals) {
      if (std::find(kOrder.begin(), kOrder.end(), s) == kOrder.end()) text += ", " + s + " (" + level + ")";
    }
    result[key] = text;
  }
  return result;
}

// The same from the index's rows, | [name](name.md) | kind | signals |, but
// for those of components not in the factory table.
std::map<std::string, std::string> IndexStability(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| [")) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() < 3) continue;
    const std::string& kind = cells[1];
    if (kind != "receiver" && kind != "processor" && kind != "exporter") continue;
    if (cells[2].starts_with("none:")) continue;  // not in the factory table
    out[kind + " " + cells[0].substr(1, cells[0].find(']') - 1)] = cells[2];
  }
  return out;
}

TEST(ReferenceAgentTest, ComponentsPrintsTheStabilityOfEverySignalTheIndexGives) {
  ASSERT_FALSE(Source().empty()) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const CommandRun run = RunCommand("components");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::map<std::string, std::string> printed = PrintedStability(run.output);
  const std::map<std::string, std::string> index = IndexStability(
      ReadFile(std::filesystem::path(Source()) / "docs/components/README.md"));
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(index.contains("receiver otlp"));
  EXPECT_EQ(printed, index);
}

// The directories a unit's StateDirectory= gives, under /var/lib.
std::vector<std::string> StateDirectories(const std::string& unit) {
  std::vector<std::string> out;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("StateDirectory=")) continue;
    std::istringstream dirs(line.substr(15));
    for (std::string d; dirs >> d;) out.push_back("/var/lib/" + d);
  }
  return out;
}

TEST(ReferenceAgentTest, FileStorageDefaultDirectoriesAreWritableUnderTheUnit) {
  ASSERT_FALSE(Source().empty()) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::vector<std::string> writable = StateDirectories(
      ReadFile(std::filesystem::path(Source()) / "configs/quarnel-agent.service.in"));
  ASSERT_FALSE(writable.empty());

  const fstest::TempDir dir("agent_reference_storage");
  const std::filesystem::path config = std::filesystem::path(dir.Path()) / "agent.yaml";
  std::ofstream(config) << "extensions:\n  file_storage:\nreceivers:\n  otlp:\n    protocols:\n      http:\n"
                           "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                           "service:\n  extensions: [file_storage]\n"
                           "  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
  const CommandRun run = RunCommand("print-config --validate=false --config=file:" + config.string());
  ASSERT_EQ(run.status, 0) << run.output;
  // The two directories of the extension's section: its own and its compaction's.
  std::vector<std::string> defaults;
  std::istringstream in(run.output.substr(run.output.find("file_storage:")));
  for (std::string line; std::getline(in, line) && defaults.size() < 2;) {
    const std::string t = Trim(line);
    if (t.starts_with("directory: ")) defaults.push_back(t.substr(11));
  }
  ASSERT_EQ(defaults.size(), 2u) << run.output;
  for (const std::string& d : defaults) {
    bool inside = false;
    for (const std::string& w : writable) inside = inside || d == w || d.starts_with(w + "/");
    EXPECT_TRUE(inside) << "file_storage's default directory " << d << " is outside the unit's state directories";
  }
}

// The apache receiver warns at start that its names will change and points
// at its page, which holds what a migration takes: every new name and the
// original one it stands in for.
TEST(ReferenceAgentTest, ApacheWarningPointsAtAPageWithTheMigrationNotes) {
  ASSERT_FALSE(Source().empty()) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const fstest::TempDir dir("agent_reference_apache");
  const std::filesystem::path config = std::filesystem::path(dir.Path()) / "agent.yaml";
  std::ofstream(config) << "receivers:\n  apache:\n    endpoint: http://127.0.0.1:1/server-status?auto\n"
                           "    collection_interval: 1h\n"
                           "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n"
                           "service:\n  telemetry:\n    metrics:\n      level: none\n"
                           "  pipelines:\n    metrics:\n      receivers: [apache]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                   std::filesystem::path(dir.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  const std::string warning = "names will change in a future release";
  ASSERT_TRUE(Eventually([&] { return agent.Log().find(warning) != std::string::npos || !agent.Running(); }))
      << agent.Log();
  const std::string log = agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << log;
  const size_t field = log.find("\"documentation\": \"", log.find(warning));
  ASSERT_NE(field, std::string::npos) << log;
  const size_t begin = field + 18;
  const std::string page = log.substr(begin, log.find('"', begin) - begin);
  // The page's section on the migration, not its top.
  ASSERT_TRUE(page.ends_with("docs/components/apache.md#migrating-to-the-new-names")) << page;
  const std::string text = ReadFile(std::filesystem::path(Source()) / "docs/components/apache.md");
  EXPECT_NE(text.find("\n### Migrating to the new names\n"), std::string::npos);
  for (const char* pair :
       {"`apache.connection.active` for `apache.current_connections`", "`apache.request.count` for `apache.requests`",
        "`apache.worker.idle` for the", "for `apache.scoreboard`", "for `apache.connections.async`", "`cpu.mode`"}) {
    EXPECT_NE(text.find(pair), std::string::npos) << "apache.md does not say " << pair;
  }
}

}  // namespace
}  // namespace quarnel::agenttest::reference
