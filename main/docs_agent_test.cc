// The example configurations of the component reference
// (internal/docgen/components/*.yaml, shown on docs/components/): each one
// that names only components of the agent's table passes `validate`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmap/yaml.h"
#include "main/agent_process.h"

namespace quarnel::agenttest {
namespace {

// The receivers that refuse to be made on this system, and what they say.
const std::map<std::string, std::string> kWindowsOnly = {
    {"windows_event_log", "windows eventlog receiver is only supported on Windows"},
    {"iis", "the iis receiver is only supported on Windows"},
    {"windows_perf_counters", "the windows perf counters receiver is only supported on Windows"},
};

// Every variable an example reads (`${env:NAME}`, as a user keeps a
// password out of the file) set for the life of the object.
class ExampleEnvironment {
 public:
  explicit ExampleEnvironment(const std::filesystem::path& example) {
    std::ifstream in(example);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (size_t at = text.find("${env:"); at != std::string::npos; at = text.find("${env:", at + 1)) {
      const size_t begin = at + 6, end = text.find_first_of(":}", begin);
      if (end == std::string::npos) break;
      const std::string name = text.substr(begin, end - begin);
      if (std::getenv(name.c_str()) == nullptr && ::setenv(name.c_str(), "example-secret", 0) == 0)
        set_.push_back(name);
    }
  }
  ~ExampleEnvironment() {
    for (const std::string& name : set_) ::unsetenv(name.c_str());
  }
  ExampleEnvironment(const ExampleEnvironment&) = delete;
  ExampleEnvironment& operator=(const ExampleEnvironment&) = delete;

 private:
  std::vector<std::string> set_;
};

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
    ExampleEnvironment env(path);
    if (table.find("name: " + type + "\n") == std::string::npos) {
      // A component outside the agent's table (delta_to_cumulative) has its
      // example checked by the generator against its own factory; its page
      // says that validate refuses it, and why.
      const CommandRun r = RunCommand("validate --config=file:" + path.string());
      EXPECT_NE(r.status, 0) << path;
      EXPECT_NE(r.output.find("unknown type: \"" + type + "\""), std::string::npos) << r.output;
      continue;
    }
    const CommandRun r = RunCommand("validate --config=file:" + path.string());
    if (const auto windows = kWindowsOnly.find(type); windows != kWindowsOnly.end()) {
      // Read and checked, but the receiver cannot be made on this system.
      EXPECT_NE(r.output.find(windows->second), std::string::npos) << r.output;
      continue;
    }
    EXPECT_EQ(r.status, 0) << path << ":\n" << r.output;
  }
}

// The examples of the service page (internal/docgen/service/*.yaml) pass
// `validate`.
TEST(DocsAgentTest, EveryServiceExampleValidates) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  std::vector<std::filesystem::path> examples;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(source) / "internal/docgen/service")) {
    if (e.path().extension() == ".yaml") examples.push_back(e.path());
  }
  ASSERT_FALSE(examples.empty());
  for (const auto& path : examples) {
    const CommandRun r = RunCommand("validate --config=file:" + path.string());
    EXPECT_EQ(r.status, 0) << path << ":\n" << r.output;
  }
}

// Every key of `value`, lists written "key[]", joined by "::".
void Keys(const cfgmap::Value& value, const std::string& at, std::set<std::string>& out) {
  if (value.IsMap()) {
    for (const auto& [k, v] : value.map()) {
      const std::string path = at + "::" + k;
      out.insert(path);
      Keys(v, path, out);
    }
  } else if (value.IsList()) {
    for (const cfgmap::Value& v : value.list()) Keys(v, at + "[]", out);
  }
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = path.find("::", start);
    out.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 2;
  }
}

// Whether a page's key (whose "<name>" stands for any key) names path.
bool Names(const std::string& page_key, const std::string& path) {
  const std::vector<std::string> a = Split(page_key), b = Split(path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && a[i] != "<name>" && !(a[i] == "<name>[]" && b[i].ends_with("[]"))) return false;
  }
  return true;
}

// What print-config prints of a component, run on its example, is on its page.
TEST(DocsAgentTest, EveryPrintedKeyIsOnItsPage) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::filesystem::path root(source);
  const std::string table = RunCommand("components").output;
  for (const auto& e : std::filesystem::directory_iterator(root / "internal/docgen/components")) {
    if (e.path().extension() != ".yaml") continue;
    const std::string type = e.path().stem().string();
    if (table.find("name: " + type + "\n") == std::string::npos) continue;
    ExampleEnvironment env(e.path());
    const CommandRun r = RunCommand("print-config --mode=unredacted --config=file:" + e.path().string());
    ASSERT_EQ(r.status, 0) << type << ":\n" << r.output;
    Result<cfgmap::Value> printed = cfgmap::ParseYAML(r.output);
    ASSERT_TRUE(printed.ok()) << type << ": " << printed.error().Message() << "\n" << r.output;
    std::set<std::string> keys;
    for (const char* kind : {"receivers", "processors", "exporters", "extensions"}) {
      if (!printed->IsMap() || !printed->map().contains(kind)) continue;
      const cfgmap::Value& section = printed->map().at(kind);
      if (section.IsMap() && section.map().contains(type)) {
        Keys(section.map().at(type), std::string(kind) + "::" + type, keys);
      }
    }
    ASSERT_FALSE(keys.empty()) << type << ": print-config printed no key of it:\n" << r.output;
    const std::string page = ReadFile(root / "docs/components" / (type + ".md"));
    std::vector<std::string> page_keys;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("| `")) continue;
      const size_t end = line.find('`', 3);
      if (end != std::string::npos) page_keys.push_back(line.substr(3, end - 3));
    }
    // A key is on the page, or inside a value the page lists without keys
    // below it (a map of free names to texts, a value of any shape).
    // An entry of a map of sections (`metrics::<name>`) is on the page
    // through the rows of its keys.
    auto heads = [&](const std::string& key) {
      const size_t n = Split(key).size();
      for (const std::string& p : page_keys) {
        std::vector<std::string> parts = Split(p);
        if (parts.size() <= n) continue;
        std::string head = parts[0];
        for (size_t i = 1; i < n; ++i) head += "::" + parts[i];
        if (Names(head, key)) return true;
      }
      return false;
    };
    auto covered = [&](const std::string& key) {
      if (heads(key)) return true;
      for (std::string at = key;;) {
        for (const std::string& p : page_keys) {
          if (!Names(p, at)) continue;
          if (at == key) return true;
          bool below = false;
          for (const std::string& q : page_keys) below = below || q.starts_with(p + "::") || q.starts_with(p + "[]");
          if (!below) return true;
        }
        const size_t cut = at.rfind("::");
        if (cut == std::string::npos) return false;
        at.resize(cut);
        if (at.ends_with("[]")) at.resize(at.size() - 2);
      }
    };
    for (const std::string& key : keys) EXPECT_TRUE(covered(key)) << "docs/components/" << type << ".md lacks " << key;
  }
}

// The rows of a page: key -> default cell (without its backquotes; empty
// when the page gives none).
std::map<std::string, std::string> PageRows(const std::string& page) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    // Cells are split at a "|" not escaped as "\|".
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    if (cells.size() < 3) continue;
    auto unquoted = [](std::string c) {
      while (!c.empty() && c.front() == ' ') c.erase(0, 1);
      while (!c.empty() && c.back() == ' ') c.pop_back();
      if (c.size() >= 2 && c.front() == '`' && c.back() == '`') c = c.substr(1, c.size() - 2);
      return c;
    };
    rows[unquoted(cells[0])] = unquoted(cells[2]);
  }
  return rows;
}

// What print-config prints for every component's section left empty is on
// the component's page: each key a row, each value the row's default.
TEST(DocsAgentTest, EveryPrintedDefaultIsOnItsPage) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::filesystem::path root(source);
  Result<cfgmap::Value> table = cfgmap::ParseYAML(RunCommand("components").output);
  ASSERT_TRUE(table.ok() && table->IsMap());
  std::string config;
  std::vector<std::pair<std::string, std::string>> sections;  // kind, type
  for (const char* kind : {"receivers", "processors", "exporters", "extensions"}) {
    const cfgmap::Value* list = table->Find(kind);
    if (list == nullptr || !list->IsList() || list->list().empty()) continue;
    config += std::string(kind) + ":\n";
    for (const cfgmap::Value& e : list->list()) {
      const cfgmap::Value* name = e.Find("name");
      ASSERT_TRUE(name != nullptr && name->IsString());
      config += "  " + name->str() + ": {}\n";
      sections.emplace_back(kind, name->str());
    }
  }
  ASSERT_GT(sections.size(), 10u) << config;
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "every-component-empty.yaml";
  std::ofstream(file) << config;
  const CommandRun r = RunCommand("print-config --validate=false --mode=unredacted --config=file:" + file.string());
  ASSERT_EQ(r.status, 0) << r.output;
  {
    // A section written with nothing after its name is the empty one: the
    // same defaults, those its record's decoding fills in included.
    std::string bare = config;
    for (size_t at = bare.find(": {}\n"); at != std::string::npos; at = bare.find(": {}\n", at)) {
      bare.replace(at, 5, ":\n");
    }
    const std::filesystem::path bare_file = std::filesystem::path(::testing::TempDir()) / "every-component-bare.yaml";
    std::ofstream(bare_file) << bare;
    const CommandRun b = RunCommand("print-config --validate=false --mode=unredacted --config=file:" +
                                    bare_file.string());
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_EQ(b.output, r.output);
  }
  Result<cfgmap::Value> printed = cfgmap::ParseYAML(r.output);
  ASSERT_TRUE(printed.ok()) << printed.error().Message() << "\n" << r.output;
  for (const auto& section_of : sections) {
    // Plain names, not bindings: the lambdas below capture them, which clang 14 refuses for bindings.
    const std::string& kind = section_of.first;
    const std::string& type = section_of.second;
    const cfgmap::Value* section = printed->Find(kind);
    section = section != nullptr ? section->Find(type) : nullptr;
    ASSERT_NE(section, nullptr) << kind << "::" << type << " is not printed:\n" << r.output;
    const std::map<std::string, std::string> rows = PageRows(ReadFile(root / "docs/components" / (type + ".md")));
    ASSERT_FALSE(rows.empty()) << "docs/components/" << type << ".md has no key rows";
    auto row_of = [&](const std::string& path) -> const std::pair<const std::string, std::string>* {
      if (auto it = rows.find(path); it != rows.end()) return &*it;
      for (const auto& row : rows) {
        if (Names(row.first, path)) return &row;
      }
      return nullptr;
    };
    auto has_rows_below = [&](const std::string& path) {
      for (const auto& [key, unused] : rows) {
        if (key.starts_with(path + "::") || key.starts_with(path + "[]")) return true;
      }
      return false;
    };
    // A value is checked at its row when it is no map with rows below it.
    std::function<void(const cfgmap::Value&, const std::string&)> walk = [&](const cfgmap::Value& v,
                                                                             const std::string& path) {
      if (v.IsMap() && !v.map().empty() && has_rows_below(path)) {
        for (const auto& [k, e] : v.map()) walk(e, path + "::" + k);
        return;
      }
      const auto* row = row_of(path);
      if (row == nullptr) {
        ADD_FAILURE() << "docs/components/" << type << ".md lacks " << path;
        return;
      }
      if (row->second.empty()) {
        ADD_FAILURE() << "docs/components/" << type << ".md: " << path << " has no default; print-config prints "
                      << cfgmap::DefaultString(v);
        return;
      }
      Result<cfgmap::Value> shown = cfgmap::ParseYAML(row->second);
      EXPECT_TRUE(shown.ok() && *shown == v) << "docs/components/" << type << ".md: " << path << " shows `"
                                             << row->second << "`, print-config prints " << cfgmap::DefaultString(v);
    };
    ASSERT_TRUE(section->IsMap()) << kind << "::" << type;
    for (const auto& [k, e] : section->map()) walk(e, kind + "::" + type + "::" + k);
    // And the converse: a row's key is printed, unless a list, a free name
    // or a value printed without keys (an absent section) stands on its way.
    const std::string prefix = kind + "::" + type + "::";
    for (const auto& [key, unused] : rows) {
      // The Prometheus configuration prints in the server's own form, which
      // leaves the list of jobs out while it is empty.
      if (!key.starts_with(prefix) || key == "receivers::prometheus::config::scrape_configs") continue;
      const std::vector<std::string> parts = Split(key.substr(prefix.size()));
      const cfgmap::Value* at = section;
      for (const std::string& p : parts) {
        // An empty map's entries are free names (the scrapers of host_metrics).
        if (at == nullptr || !at->IsMap() || at->map().empty() || p == "<name>" || p.ends_with("[]")) break;
        at = at->Find(p);
        EXPECT_NE(at, nullptr) << "print-config does not print " << key << " (docs/components/" << type << ".md)";
      }
    }
  }
}

// Every key a scrape job of the prometheus receiver takes has its row on the
// receiver's page: the agent names the keys it accepts when a job holds one
// it does not know.
TEST(DocsAgentTest, EveryScrapeJobKeyIsOnThePrometheusPage) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "scrape-job-unknown-key.yaml";
  {
    std::ofstream out(file);
    out << "receivers:\n  prometheus:\n    config:\n      scrape_configs:\n        - job_name: j\n"
           "          qqqqqqqqqqqqqqqq: 1\n"
           "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
           "service:\n  pipelines:\n    metrics:\n      receivers: [prometheus]\n      exporters: [otlp_http]\n";
  }
  const CommandRun r = RunCommand("validate --config=file:" + file.string());
  ASSERT_NE(r.status, 0) << r.output;
  const std::string marker = "accepted keys: ";
  const size_t at = r.output.find(marker);
  ASSERT_NE(at, std::string::npos) << r.output;
  const size_t end = r.output.find_first_of("\n)", at);
  std::istringstream list(
      r.output.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()));
  std::vector<std::string> accepted;
  for (std::string k; std::getline(list, k, ',');) {
    while (!k.empty() && k.front() == ' ') k.erase(0, 1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\r')) k.pop_back();
    if (!k.empty()) accepted.push_back(k);
  }
  ASSERT_GE(accepted.size(), 2u) << r.output;
  const std::map<std::string, std::string> rows = PageRows(
      ReadFile(std::filesystem::path(source) / "docs/components/prometheus.md"));
  for (const std::string& k : accepted) {
    EXPECT_EQ(rows.count("receivers::prometheus::config::scrape_configs[]::" + k), 1u)
        << "docs/components/prometheus.md lacks the scrape job key " << k;
  }
}

}  // namespace
}  // namespace quarnel::agenttest
