// The component reference (docs/components/) against the agent: its
// example configurations (internal/docgen/components/*.yaml) pass
// `validate`, the keys print-config prints are on the pages, and the keys
// marked required or listed with their values are refused left out or
// given another value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfgmap/yaml.h"
#include "tests/agent/agent_process.h"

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

// What print-config --mode=unredacted prints of the configuration at path
// passes `validate` too: a printed configuration is one a user can run.
void ExpectPrintedValidates(const std::filesystem::path& path) {
  const CommandRun printed = RunCommand("print-config --mode=unredacted --config=file:" + path.string());
  ASSERT_EQ(printed.status, 0) << path << ":\n" << printed.output;
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("printed-" + std::to_string(::getpid()) + "-" + path.filename().string());
  std::ofstream(file) << printed.output;
  const CommandRun r = RunCommand("validate --config=file:" + file.string());
  EXPECT_EQ(r.status, 0) << "printed, " << path << " is refused:\n" << r.output << "\n---\n" << printed.output;
  std::filesystem::remove(file);
}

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

// The recipes of the component pages (internal/docgen/components/recipes/*.yaml)
// pass `validate`, and so does what print-config prints of them.
TEST(DocsAgentTest, EveryRecipeValidates) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  std::vector<std::filesystem::path> recipes;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(source) / "internal/docgen/components/recipes")) {
    if (e.path().extension() == ".yaml") recipes.push_back(e.path());
  }
  ASSERT_FALSE(recipes.empty());
  for (const auto& path : recipes) {
    ExampleEnvironment env(path);
    const CommandRun r = RunCommand("validate --config=file:" + path.string());
    EXPECT_EQ(r.status, 0) << path << ":\n" << r.output;
    ExpectPrintedValidates(path);
  }
}

// The examples of the service page (internal/docgen/service/*.yaml) pass
// `validate`, and so does what print-config prints of them.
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
    ExpectPrintedValidates(path);
  }
}

// What print-config prints of every component's page example, fed back to
// the agent, is taken and printed the same: the printed configuration is a
// starting point a user can run. Checked with the keep-alive gate in both
// states, since the deprecated keep-alive keys print differently in each.
TEST(DocsAgentTest, EveryPrintedExampleReadsBackTheSame) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::string table = RunCommand("components").output;
  std::vector<std::filesystem::path> examples;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(source) / "internal/docgen/components")) {
    if (e.path().extension() == ".yaml" && table.find("name: " + e.path().stem().string() + "\n") != std::string::npos)
      examples.push_back(e.path());
  }
  std::sort(examples.begin(), examples.end());
  ASSERT_GT(examples.size(), 10u);
  const std::filesystem::path printed = std::filesystem::path(::testing::TempDir()) /
                                        ("printed-" + std::to_string(::getpid()) + ".yaml");
  for (const std::string gates : {"", "--feature-gates=-pkg.confighttp.PrioritizeNewKeepalive "}) {
    for (const auto& path : examples) {
      const std::string type = path.stem().string();
      SCOPED_TRACE(type + (gates.empty() ? "" : " with " + gates));
      ExampleEnvironment env(path);
      const auto windows = kWindowsOnly.find(type);
      // A Windows-only receiver cannot be made here, so its example is printed unchecked.
      const std::string check = windows == kWindowsOnly.end() ? "" : "--validate=false ";
      const CommandRun first = RunCommand(gates + "print-config --mode=unredacted " + check +
                                          "--config=file:" + path.string());
      ASSERT_EQ(first.status, 0) << first.output;
      std::ofstream(printed) << first.output;
      const CommandRun v = RunCommand(gates + "validate --config=file:" + printed.string());
      if (windows != kWindowsOnly.end()) {
        EXPECT_NE(v.output.find(windows->second), std::string::npos) << v.output;
      } else {
        EXPECT_EQ(v.status, 0) << "the printed configuration is refused:\n" << v.output;
        if (v.status != 0) continue;
      }
      const CommandRun second = RunCommand(gates + "print-config --mode=unredacted " + check +
                                           "--config=file:" + printed.string());
      EXPECT_EQ(second.status, 0) << second.output;
      EXPECT_EQ(second.output, first.output) << "printed again, the configuration reads otherwise";
    }
  }
  std::filesystem::remove(printed);
}

// Where the printed values of two forms of the same configuration differ:
// the redacted form must differ from the clear one only by the mark in place
// of a value.
void RedactedOnlyWhereMarked(const cfgmap::Value& redacted, const cfgmap::Value& clear, const std::string& at,
                             std::vector<std::string>& marked) {
  if (redacted.IsString() && redacted.str() == "[REDACTED]") {
    marked.push_back(at);
    return;
  }
  if (redacted.IsMap() && clear.IsMap()) {
    EXPECT_EQ(redacted.map().size(), clear.map().size()) << at;
    for (const auto& [k, v] : redacted.map()) {
      const auto it = clear.map().find(k);
      EXPECT_NE(it, clear.map().end()) << at << "::" << k << " is printed redacted only";
      if (it != clear.map().end()) RedactedOnlyWhereMarked(v, it->second, at + "::" + k, marked);
    }
  } else if (redacted.IsList() && clear.IsList()) {
    ASSERT_EQ(redacted.list().size(), clear.list().size()) << at;
    for (size_t i = 0; i < redacted.list().size(); ++i) {
      RedactedOnlyWhereMarked(redacted.list()[i], clear.list()[i], at + "[" + std::to_string(i) + "]", marked);
    }
  } else {
    EXPECT_TRUE(redacted == clear) << at << " differs between the redacted and the clear print";
  }
}

// The redacted print keeps secrets hidden, so it cannot be taken back as it
// is: its mark is refused in place of a secret (never sent as a password),
// and with the secrets given again it is the clear print, which reads back
// the same (above). An empty secret hides nothing and is printed empty, so
// the redacted print of a configuration without a secret reads back.
TEST(DocsAgentTest, APrintedSecretMarkIsRefused) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::filesystem::path root(source);
  const std::filesystem::path printed = std::filesystem::path(::testing::TempDir()) /
                                        ("redacted-" + std::to_string(::getpid()) + ".yaml");
  for (const char* type : {"otlp_http", "opamp"}) {
    SCOPED_TRACE(type);
    const std::filesystem::path example = root / "internal/docgen/components" / (std::string(type) + ".yaml");
    const CommandRun redacted = RunCommand("print-config --config=file:" + example.string());
    ASSERT_EQ(redacted.status, 0) << redacted.output;
    EXPECT_EQ(redacted.output.find("[REDACTED]"), std::string::npos) << redacted.output;
    std::ofstream(printed) << redacted.output;
    const CommandRun v = RunCommand("validate --config=file:" + printed.string());
    EXPECT_EQ(v.status, 0) << v.output;
  }
  for (const char* type : {"mysql", "postgresql"}) {
    SCOPED_TRACE(type);
    const std::filesystem::path example = root / "internal/docgen/components" / (std::string(type) + ".yaml");
    ExampleEnvironment env(example);
    const CommandRun redacted = RunCommand("print-config --config=file:" + example.string());
    const CommandRun clear = RunCommand("print-config --mode=unredacted --config=file:" + example.string());
    ASSERT_EQ(redacted.status, 0) << redacted.output;
    ASSERT_EQ(clear.status, 0) << clear.output;
    Result<cfgmap::Value> r = cfgmap::ParseYAML(redacted.output), c = cfgmap::ParseYAML(clear.output);
    ASSERT_TRUE(r.ok() && c.ok());
    std::vector<std::string> marked;
    RedactedOnlyWhereMarked(*r, *c, "", marked);
    ASSERT_FALSE(marked.empty()) << "nothing is redacted:\n" << redacted.output;
    std::ofstream(printed) << redacted.output;
    const CommandRun v = RunCommand("validate --config=file:" + printed.string());
    EXPECT_NE(v.status, 0);
    EXPECT_NE(v.output.find("\"[REDACTED]\" stands in for a secret"), std::string::npos) << v.output;
  }
  // Written by hand in place of a password, the mark is refused too.
  std::ofstream(printed) << "receivers:\n  mysql:\n    endpoint: db.example:3306\n    username: agent\n"
                            "    password: \"[REDACTED]\"\n    tls:\n      insecure: true\n"
                            "exporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
                            "service:\n  pipelines:\n    metrics:\n      receivers: [mysql]\n"
                            "      exporters: [otlp_http]\n";
  const CommandRun v = RunCommand("validate --config=file:" + printed.string());
  EXPECT_NE(v.status, 0);
  EXPECT_NE(v.output.find("for \"mysql\""), std::string::npos) << v.output;
  EXPECT_NE(v.output.find("\"[REDACTED]\" stands in for a secret"), std::string::npos) << v.output;
  std::filesystem::remove(printed);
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

// Whether a page's key, split at "::" (its "<name>" stands for any key),
// names a path, split alike.
bool NamesParts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && a[i] != "<name>" && !(a[i] == "<name>[]" && b[i].ends_with("[]"))) return false;
  }
  return true;
}

// Whether a page's key (whose "<name>" stands for any key) names path.
bool Names(const std::string& page_key, const std::string& path) { return NamesParts(Split(page_key), Split(path)); }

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
    // through the rows of its keys. The page's keys are split, and whether
    // rows lie below each, once per page (not once per printed key).
    std::vector<std::vector<std::string>> page_parts;
    std::vector<bool> page_below;
    for (const std::string& p : page_keys) {
      page_parts.push_back(Split(p));
      bool below = false;
      for (const std::string& q : page_keys) below = below || q.starts_with(p + "::") || q.starts_with(p + "[]");
      page_below.push_back(below);
    }
    auto heads = [&](const std::vector<std::string>& key) {
      const size_t n = key.size();
      for (const std::vector<std::string>& parts : page_parts) {
        if (parts.size() <= n) continue;
        if (NamesParts({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)}, key)) return true;
      }
      return false;
    };
    auto covered = [&](const std::string& key) {
      if (heads(Split(key))) return true;
      for (std::string at = key;;) {
        const std::vector<std::string> at_parts = Split(at);
        for (size_t i = 0; i < page_keys.size(); ++i) {
          if (!NamesParts(page_parts[i], at_parts)) continue;
          if (at == key) return true;
          if (!page_below[i]) return true;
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
    // or a value printed without keys (an absent section) stands on its way,
    // or a row without a default stands on its way (a key left out while it
    // is unset: an empty reference, a deprecated key its replacement stands
    // for, a section whose default is not in effect).
    const std::string prefix = kind + "::" + type + "::";
    for (const auto& [key, unused] : rows) {
      // The Prometheus configuration prints in the server's own form, which
      // leaves the list of jobs out while it is empty.
      if (!key.starts_with(prefix) || key == "receivers::prometheus::config::scrape_configs") continue;
      const std::vector<std::string> parts = Split(key.substr(prefix.size()));
      const cfgmap::Value* at = section;
      std::string path = kind + "::" + type;
      for (const std::string& p : parts) {
        // An empty map's entries are free names (the scrapers of host_metrics).
        if (at == nullptr || !at->IsMap() || at->map().empty() || p == "<name>" || p.ends_with("[]")) break;
        at = at->Find(p);
        path += "::" + p;
        if (const auto* row = row_of(path); at == nullptr && row != nullptr && row->second.empty()) break;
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

// What the key checks read of a page's row: its meaning and the values it
// lists ("One of `a` or `b`.", "Each entry one of ...").
struct KeyCell {
  std::string meaning;
  bool each = false;  // the values are those of a list's entries
  std::vector<std::string> values{};
};

// The rows of a key table in text: key -> cell. Cells split at a "|" not
// escaped as "\|".
std::map<std::string, KeyCell> KeyCells(const std::string& text) {
  std::map<std::string, KeyCell> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells(1);
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cells.back() += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.emplace_back();
      } else {
        cells.back() += line[i];
      }
    }
    if (cells.size() < 4) continue;
    const size_t open = cells[0].find('`'), close = cells[0].rfind('`');
    if (open == close) continue;
    KeyCell cell{.meaning = cells[3]};
    for (const std::string lead : {" One of ", " Each entry one of "}) {
      const size_t at = cell.meaning.rfind(lead);
      if (at == std::string::npos) continue;
      cell.each = lead.starts_with(" Each");
      for (size_t b = cell.meaning.find('`', at); b != std::string::npos; b = cell.meaning.find('`', b + 1)) {
        const size_t e = cell.meaning.find('`', b + 1);
        if (e == std::string::npos) break;
        const std::string v = cell.meaning.substr(b + 1, e - b - 1);
        cell.values.push_back(v == "\"\"" ? "" : v);
        b = e;
      }
    }
    rows[cells[0].substr(open + 1, close - open - 1)] = std::move(cell);
  }
  return rows;
}

// A configuration value written as JSON (which YAML reads as it is).
std::string Json(const cfgmap::Value& v) {
  if (v.IsNull()) return "null";
  std::string o;
  if (v.IsMap()) {
    for (const auto& [k, e] : v.map()) o += (o.empty() ? "{" : ",") + Json(cfgmap::Value(k)) + ":" + Json(e);
    return o.empty() ? "{}" : o + "}";
  }
  if (v.IsList()) {
    for (const cfgmap::Value& e : v.list()) o += (o.empty() ? "[" : ",") + Json(e);
    return o.empty() ? "[]" : o + "]";
  }
  if (!v.IsString()) return cfgmap::DefaultString(v);
  o = "\"";
  for (unsigned char c : v.str()) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      o += std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// One step from a value to one below it: a map's key, or a list's entry.
struct Step {
  std::string key;
  int index = -1;
};

// What a page's key table describes, and a whole configuration that
// `validate` accepts with a section of those keys in it.
struct Subject {
  std::string name;           // "postgresql", "operator regex_parser"
  cfgmap::Value config;       // the whole configuration
  std::vector<Step> section;  // where the keys stand in it
  std::string row_prefix;     // what the page's keys start with ("receivers::postgresql::"; "" for operators)
  std::map<std::string, KeyCell> rows;
};

cfgmap::Value* At(cfgmap::Value& v, const std::vector<Step>& steps, size_t n) {
  cfgmap::Value* at = &v;
  for (size_t i = 0; i < n; ++i) {
    if (steps[i].index >= 0) {
      if (!at->IsList() || static_cast<size_t>(steps[i].index) >= at->list().size()) return nullptr;
      at = &at->list()[steps[i].index];
    } else {
      if (at->IsNull()) *at = cfgmap::Value(cfgmap::Value::Map{});
      if (!at->IsMap()) return nullptr;
      at = &at->map()[steps[i].key];
    }
  }
  return at;
}

// The page's key of a place under the section: list entries as "key[]".
std::string RowPath(const Subject& s, const std::vector<Step>& under) {
  std::string path;
  for (const Step& st : under) {
    if (st.index >= 0) {
      path += "[]";
    } else {
      path += (path.empty() ? "" : "::") + st.key;
    }
  }
  return s.row_prefix + path;
}

const KeyCell* CellOf(const Subject& s, const std::string& path) {
  if (auto it = s.rows.find(path); it != s.rows.end()) return &it->second;
  for (const auto& [key, cell] : s.rows) {
    if (Names(key, path)) return &cell;
  }
  return nullptr;
}

// Every key of the section the subject's configuration writes, by its steps under the section.
void WrittenKeys(const cfgmap::Value& v, std::vector<Step>& at, std::vector<std::vector<Step>>& out) {
  if (v.IsMap()) {
    for (const auto& [k, e] : v.map()) {
      at.push_back({.key = k});
      out.push_back(at);
      WrittenKeys(e, at, out);
      at.pop_back();
    }
  } else if (v.IsList()) {
    for (size_t i = 0; i < v.list().size(); ++i) {
      at.push_back({.key = {}, .index = static_cast<int>(i)});
      WrittenKeys(v.list()[i], at, out);
      at.pop_back();
    }
  }
}

// `validate` run on each configuration, four at a time (a file each, named
// for this process); the file's name reads "CONFIG" in what it prints, so
// that two refusals can be compared.
std::vector<CommandRun> ValidateAll(const std::vector<cfgmap::Value>& configs) {
  std::vector<CommandRun> out(configs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < configs.size();) {
      const std::string file = (std::filesystem::path(::testing::TempDir()) /
                                ("keys-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".json"))
                                   .string();
      std::ofstream(file) << Json(configs[i]);
      out[i] = RunCommand("validate --config=file:" + file);
      std::filesystem::remove(file);
      for (size_t at = out[i].output.find(file); at != std::string::npos; at = out[i].output.find(file, at)) {
        out[i].output.replace(at, file.size(), "CONFIG");
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return out;
}

// The component pages' subjects: each example of the agent's table with its page.
std::vector<Subject> ComponentSubjects(const std::filesystem::path& root) {
  std::vector<Subject> out;
  const std::string table = RunCommand("components").output;
  for (const auto& e : std::filesystem::directory_iterator(root / "internal/docgen/components")) {
    const std::string type = e.path().stem().string();
    if (e.path().extension() != ".yaml" || table.find("name: " + type + "\n") == std::string::npos ||
        kWindowsOnly.contains(type))
      continue;
    Result<cfgmap::Value> config = cfgmap::ParseYAML(ReadFile(e.path()));
    EXPECT_TRUE(config.ok()) << e.path();
    if (!config.ok()) continue;
    for (const char* kind : {"receivers", "processors", "exporters", "extensions", "connectors"}) {
      const cfgmap::Value* section = config->Find(kind);
      if (section == nullptr || section->Find(type) == nullptr) continue;
      out.push_back({.name = type,
                     .config = *config,
                     .section = {{.key = kind}, {.key = type}},
                     .row_prefix = std::string(kind) + "::" + type + "::",
                     .rows = KeyCells(ReadFile(root / "docs/components" / (type + ".md")))});
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const Subject& a, const Subject& b) { return a.name < b.name; });
  return out;
}

// The log operators' subjects: each section of operators.md, its example
// entry the only operator of a file_log receiver.
std::vector<Subject> OperatorSubjects(const std::filesystem::path& root) {
  std::vector<Subject> out;
  const std::string page = ReadFile(root / "docs/components/operators.md");
  for (size_t at = page.find("\n## "); at != std::string::npos;) {
    const size_t next = page.find("\n## ", at + 1);
    const std::string part = page.substr(at + 4, next == std::string::npos ? next : next - at - 4);
    at = next;
    const std::string type = part.substr(0, part.find('\n'));
    const size_t begin = part.find("```yaml\n"), end = begin == std::string::npos ? begin : part.find("```", begin + 8);
    EXPECT_NE(end, std::string::npos) << "operators.md: " << type << " has no example entry";
    if (end == std::string::npos) continue;
    Result<cfgmap::Value> entry = cfgmap::ParseYAML(part.substr(begin + 8, end - begin - 8));
    EXPECT_TRUE(entry.ok()) << "operators.md: the example entry of " << type;
    if (!entry.ok()) continue;
    // The operators the entry sends records to (a router's routes), as noop entries after it.
    std::string after;
    std::function<void(const cfgmap::Value&, bool)> outputs = [&](const cfgmap::Value& v, bool named) {
      if (v.IsString() && named) after += ", {\"type\": \"noop\", \"id\": " + Json(v) + "}";
      if (v.IsList()) {
        for (const cfgmap::Value& e : v.list()) outputs(e, named);
      } else if (v.IsMap()) {
        for (const auto& [k, e] : v.map()) outputs(e, k == "output" || k == "default");
      }
    };
    outputs(*entry, false);
    const std::filesystem::path log = std::filesystem::path(::testing::TempDir()) / "keys-operator.log";
    Result<cfgmap::Value> config = cfgmap::ParseYAML(
        "receivers:\n  file_log:\n    include: [" + Json(cfgmap::Value(log.string())) + "]\n    operators: [" +
        Json(*entry) + after +
        "]\nexporters:\n  otlp_http:\n    endpoint: http://localhost:14318\n"
        "service:\n  pipelines:\n    logs:\n      receivers: [file_log]\n      exporters: [otlp_http]\n");
    EXPECT_TRUE(config.ok()) << type;
    if (!config.ok()) continue;
    out.push_back(
        {.name = "operator " + type,
         .config = *config,
         .section = {{.key = "receivers"}, {.key = "file_log"}, {.key = "operators"}, {.key = {}, .index = 0}},
         .row_prefix = "",
         .rows = KeyCells(part)});
  }
  // An input operator starts a list of its own receiver and takes no records from another operator.
  std::vector<cfgmap::Value> configs;
  for (const Subject& s : out) configs.push_back(s.config);
  const std::vector<CommandRun> bases = ValidateAll(configs);
  std::vector<Subject> usable;
  for (size_t i = 0; i < out.size(); ++i) {
    if (bases[i].status == 0 || bases[i].output.find("can not process entries") == std::string::npos)
      usable.push_back(std::move(out[i]));
  }
  return usable;
}

// The subjects of both kinds of page, each example's variables set while it
// lives, and each example accepted as it is.
struct Subjects {
  std::vector<Subject> all;
  std::vector<std::unique_ptr<ExampleEnvironment>> env{};
};

Subjects AllSubjects(const std::filesystem::path& root) {
  Subjects out{.all = ComponentSubjects(root)};
  EXPECT_GT(out.all.size(), 10u);
  for (Subject& s : OperatorSubjects(root)) out.all.push_back(std::move(s));
  std::vector<cfgmap::Value> configs;
  for (const Subject& s : out.all) {
    out.env.push_back(std::make_unique<ExampleEnvironment>(root / "internal/docgen/components" / (s.name + ".yaml")));
    configs.push_back(s.config);
  }
  const std::vector<CommandRun> bases = ValidateAll(configs);
  for (size_t i = 0; i < bases.size(); ++i) {
    EXPECT_EQ(bases[i].status, 0) << out.all[i].name << ": the example is refused:\n" << bases[i].output;
  }
  return out;
}

// Keys whose omission from an example is refused for a reason of the test
// machine, not of the configuration.
const std::map<std::string, std::string> kRefusedHere = {
    {"file_storage extensions::file_storage::create_directory",
     "the example's directory does not exist here, and only create_directory makes it"},
    {"kubelet_stats receivers::kubelet_stats::auth_type",
     "the default (tls) reads certificate files that do not exist here"},
};

// Every key of an example whose omission `validate` refuses is marked
// required on its page ("**Required.**", or a text saying when it is), and
// every key marked "**Required.**" that an example writes is refused left
// out. The log operators are checked on their example entries.
TEST(DocsAgentTest, EveryRefusedOmissionIsMarkedRequired) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const Subjects subjects = AllSubjects(source);
  ASSERT_FALSE(HasFailure());
  struct Omission {
    std::string what;  // "<subject>: <key>"
    const KeyCell* cell;
  };
  std::vector<Omission> omissions;
  std::vector<cfgmap::Value> configs;
  for (const Subject& s : subjects.all) {
    cfgmap::Value whole = s.config;
    const cfgmap::Value* section = At(whole, s.section, s.section.size());
    ASSERT_NE(section, nullptr) << s.name;
    std::vector<Step> at;
    std::vector<std::vector<Step>> keys;
    WrittenKeys(*section, at, keys);
    for (const std::vector<Step>& key : keys) {
      if (key.back().index >= 0) continue;
      const std::string path = RowPath(s, key);
      if (kRefusedHere.contains(s.name + " " + path)) continue;
      const KeyCell* cell = CellOf(s, path);
      // A key under one the page lists without rows below it (a free map) is that key's.
      if (cell == nullptr) continue;
      std::vector<Step> steps = s.section;
      steps.insert(steps.end(), key.begin(), key.end());
      cfgmap::Value without = s.config;
      cfgmap::Value* parent = At(without, steps, steps.size() - 1);
      ASSERT_TRUE(parent != nullptr && parent->IsMap()) << s.name << ": " << path;
      parent->map().erase(steps.back().key);
      omissions.push_back({.what = s.name + ": " + path, .cell = cell});
      configs.push_back(std::move(without));
    }
  }
  ASSERT_FALSE(omissions.empty());
  const std::vector<CommandRun> runs = ValidateAll(configs);
  for (size_t i = 0; i < omissions.size(); ++i) {
    const KeyCell& cell = *omissions[i].cell;
    const bool marked = cell.meaning.find("**Required.**") != std::string::npos;
    if (runs[i].status != 0) {
      EXPECT_TRUE(marked || cell.meaning.find("equired") != std::string::npos)
          << omissions[i].what << " is refused left out, but its row does not say it is required:\n"
          << runs[i].output;
    } else {
      EXPECT_FALSE(marked) << omissions[i].what << " is marked required, but validate accepts it left out";
    }
  }
}

// Every key whose row lists the values it takes refuses another one, and
// takes each of them (a listed value is not refused the way the other is).
TEST(DocsAgentTest, EveryListedValueIsTaken) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const Subjects subjects = AllSubjects(source);
  ASSERT_FALSE(HasFailure());
  const std::string other = "qqq-no-such-value";
  // One key's runs: configs[first] holds `other`, the next ones its values in order.
  struct Listed {
    std::string what;
    const KeyCell* cell;
    size_t first;
  };
  std::vector<Listed> listed;
  std::vector<cfgmap::Value> configs;
  for (const Subject& s : subjects.all) {
    // A key repeated per metric, or per entry of a map, is checked once on a page.
    std::set<std::string> done;
    for (const auto& [key, cell] : s.rows) {
      if (cell.values.empty() || !key.starts_with(s.row_prefix)) continue;
      const std::string name = key.substr(key.rfind("::") == std::string::npos ? 0 : key.rfind("::") + 2);
      std::string values;
      for (const std::string& v : cell.values) values += v + ",";
      if (!done.insert(name + "=" + values).second) continue;
      // The key's place in the example: a list's first entry, a map's first name.
      std::vector<Step> steps = s.section;
      bool placed = true;
      for (std::string part : Split(key.substr(s.row_prefix.size()))) {
        const bool entry = part.ends_with("[]");
        if (entry) part.resize(part.size() - 2);
        cfgmap::Value probe = s.config;
        if (part == "<name>") {
          const cfgmap::Value* m = At(probe, steps, steps.size());
          if (m == nullptr || !m->IsMap() || m->map().empty()) {
            placed = false;
            break;
          }
          part = m->map().begin()->first;
        }
        steps.push_back({.key = part});
        if (entry) {
          const cfgmap::Value* l = At(probe, steps, steps.size());
          if (l == nullptr || !l->IsList() || l->list().empty()) {
            placed = false;
            break;
          }
          steps.push_back({.key = {}, .index = 0});
        }
      }
      if (!placed) continue;
      listed.push_back({.what = s.name + ": " + key, .cell = &cell, .first = configs.size()});
      for (size_t i = 0; i <= cell.values.size(); ++i) {
        const std::string& v = i == 0 ? other : cell.values[i - 1];
        cfgmap::Value c = s.config;
        cfgmap::Value* at = At(c, steps, steps.size());
        ASSERT_NE(at, nullptr) << s.name << ": cannot place " << key;
        *at = cell.each ? cfgmap::Value(cfgmap::Value::List{cfgmap::Value(v)}) : cfgmap::Value(v);
        configs.push_back(std::move(c));
      }
    }
  }
  ASSERT_FALSE(listed.empty());
  const std::vector<CommandRun> runs = ValidateAll(configs);
  for (const Listed& l : listed) {
    const CommandRun& refused = runs[l.first];
    EXPECT_NE(refused.status, 0) << l.what << " lists its values, but validate takes \"" << other << "\"";
    // Refused without naming the value: the place refuses the key whatever it holds (an action that
    // takes no such key, a section that lacks another key), and shows nothing of its values.
    if (refused.output.find(other) == std::string::npos) continue;
    for (size_t i = 0; i < l.cell->values.size(); ++i) {
      const std::string& v = l.cell->values[i];
      const CommandRun& r = runs[l.first + 1 + i];
      std::string as_other = refused.output;
      for (size_t at = as_other.find(other); at != std::string::npos; at = as_other.find(other, at + v.size())) {
        as_other.replace(at, other.size(), v);
      }
      EXPECT_TRUE(r.status == 0 || r.output != as_other)
          << l.what << " lists \"" << v << "\", which validate refuses as it refuses any other:\n"
          << r.output;
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
