// The feature gates the sources define, read from the source tree (tests
// only): the id of every registration call `...(id, Stage::X` of a C++
// source outside tests, benchmarks and fuzz targets, where the id is a
// string literal or a `k...` constant defined as one, and the `id` of every
// entry of a generated member's `gates` table (metadata.py). A mention of a
// stage that is not such a call is reported as unrecognised, so that a gate
// written another way is not silently missed.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::gatesources {

struct Found {
  std::set<std::string> ids;
  std::vector<std::string> unrecognised;  // "path:line: text"
};

namespace detail {

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

inline size_t LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

inline std::string LineText(std::string_view text, size_t pos) {
  size_t b = text.rfind('\n', pos);
  b = b == std::string_view::npos ? 0 : b + 1;
  size_t e = text.find('\n', pos);
  std::string line(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

inline void SkipSpaceBack(std::string_view t, size_t& i) {
  while (i > 0 && std::isspace(static_cast<unsigned char>(t[i - 1])) != 0) --i;
}

// The first argument of the call whose second argument starts at `at`: a
// string literal ("x", returned with its quotes) or an identifier; empty
// when the text before `at` is not `(arg,`.
inline std::string FirstArgument(std::string_view t, size_t at) {
  size_t i = at;
  SkipSpaceBack(t, i);
  if (i == 0 || t[i - 1] != ',') return "";
  --i;
  SkipSpaceBack(t, i);
  if (i == 0) return "";
  size_t end = i;
  if (t[i - 1] == '"') {
    size_t open = t.rfind('"', i - 2);
    if (open == std::string_view::npos) return "";
    i = open;
  } else {
    while (i > 0 && IdentChar(t[i - 1])) --i;
    if (i == end) return "";
  }
  std::string arg(t.substr(i, end - i));
  SkipSpaceBack(t, i);
  if (i == 0 || t[i - 1] != '(') return "";
  return arg;
}

// Skipped: build trees, hidden folders, and what only tests, benchmarks and
// fuzz targets compile.
inline bool Skipped(const std::filesystem::path& dir) {
  const std::string name = dir.filename().string();
  return name.starts_with(".") || name.starts_with("build") || name == "bench" || name == "fuzz" || name == "tests" ||
         name == "testing" || name == "testdata" || name == "testutil";
}

}  // namespace detail

inline Found GateIDsInSources(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Found out;
  struct Use {
    std::string path;
    size_t line;
    std::string constant;
    std::string text;
  };
  std::vector<Use> uses;                                  // ids given by a constant
  std::map<std::string, std::set<std::string>> literals;  // constant -> the string literals it is defined as
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (it->is_directory()) {
      if (detail::Skipped(p)) it.disable_recursion_pending();
      continue;
    }
    const std::string name = p.filename().string();
    const std::string rel = p.lexically_relative(root).string();
    if (rel.starts_with("featuregate/")) continue;  // the registry itself
    if (name == "metadata.py") {
      const std::string t = detail::Read(p);
      for (size_t at = t.find("\"stage\":"); at != std::string::npos; at = t.find("\"stage\":", at + 1)) {
        const size_t open = t.rfind('{', at), close = t.find('}', at);
        const std::string entry = t.substr(open, close - open);
        const size_t id = entry.find("\"id\":");
        const size_t q1 = id == std::string::npos ? id : entry.find('"', id + 5);
        const size_t q2 = q1 == std::string::npos ? q1 : entry.find('"', q1 + 1);
        if (q2 == std::string::npos) {
          out.unrecognised.push_back(rel + ":" + std::to_string(detail::LineOf(t, at)) + ": " +
                                     detail::LineText(t, at));
          continue;
        }
        out.ids.insert(entry.substr(q1 + 1, q2 - q1 - 1));
      }
      continue;
    }
    if (!name.ends_with(".cc") && !name.ends_with(".h")) continue;
    if (name.ends_with("_test.cc") || name.ends_with("_bench.cc") || name.ends_with("_fuzz.cc")) continue;
    const std::string t = detail::Read(p);
    for (size_t at = t.find("constexpr std::string_view k"); at != std::string::npos;
         at = t.find("constexpr std::string_view k", at + 1)) {
      const size_t b = at + std::string_view("constexpr std::string_view ").size();
      size_t e = b;
      while (e < t.size() && detail::IdentChar(t[e])) ++e;
      const size_t q1 = t.find_first_not_of(" =", e);
      if (q1 == std::string::npos || t[q1] != '"') continue;
      const size_t q2 = t.find('"', q1 + 1);
      if (q2 != std::string::npos) literals[t.substr(b, e - b)].insert(t.substr(q1 + 1, q2 - q1 - 1));
    }
    for (size_t at = t.find("Stage::"); at != std::string::npos; at = t.find("Stage::", at + 1)) {
      size_t e = at + 7;
      while (e < t.size() && detail::IdentChar(t[e])) ++e;
      const std::string stage = t.substr(at + 7, e - at - 7);
      if (stage != "Alpha" && stage != "Beta" && stage != "Stable" && stage != "Deprecated") continue;
      size_t arg_at = at;
      if (arg_at >= 13 && std::string_view(t).substr(arg_at - 13, 13) == "featuregate::") arg_at -= 13;
      const std::string arg = detail::FirstArgument(t, arg_at);
      const size_t line = detail::LineOf(t, at);
      if (arg.size() >= 2 && arg.front() == '"') {
        out.ids.insert(arg.substr(1, arg.size() - 2));
      } else if (arg.starts_with("k")) {
        uses.push_back({rel, line, arg, detail::LineText(t, at)});
      } else {
        out.unrecognised.push_back(rel + ":" + std::to_string(line) + ": " + detail::LineText(t, at));
      }
    }
  }
  for (const Use& u : uses) {
    auto it = literals.find(u.constant);
    if (it == literals.end() || it->second.size() != 1) {  // unknown, or defined as several texts
      out.unrecognised.push_back(u.path + ":" + std::to_string(u.line) + ": " + u.text);
    } else {
      out.ids.insert(*it->second.begin());
    }
  }
  return out;
}

}  // namespace quarnel::gatesources
