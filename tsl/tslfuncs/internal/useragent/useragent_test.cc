/*
 * Checks the user-agent parser against the uap-core files installed on the machine, then its
 * version texts and its cache on fixed inputs. Cases and the compile test hand small Python
 * scripts to PythonRows, which returns the YAML data as rows of tab-separated fields; user agents
 * and expressions travel as hex and are restored by Unhex. Where that Python run fails, the tests
 * that depend on it are skipped.
 */
#include "tsl/tslfuncs/internal/useragent/useragent.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/hex.h"
#include "internal/base/testing/command.h"

namespace quarnel::tsl::useragent {
namespace {

constexpr const char* kUapCore = "/usr/share/uap-core";

std::string Unhex(std::string_view h) {
  std::string s;
  // Two digits make one byte, so "4a6f" gives "Jo"; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s.push_back(static_cast<char>(HexDigitValue(h[i]) << 4 | HexDigitValue(h[i + 1])));
  return s;
}

// Runs a Python snippet (with PyYAML) and returns its output lines, fields
// split at tabs; skip is set when Python, PyYAML or uap-core is missing.
std::vector<std::vector<std::string>> PythonRows(const std::string& script, std::string& skip) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // script.
  const std::string path = "/tmp/useragent_test_" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::string out;
  // stderr is merged into out so that the skip message can show Python's own error, cut to 300
  // characters.
  if (quarnel::proctest::RunCommand("/usr/bin/python3 " + path + " " + kUapCore + " 2>&1", out) != 0) {
    skip = "/usr/bin/python3 with python3-yaml and uap-core are needed: " + out.substr(0, 300);
  }
  std::remove(path.c_str());
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    size_t start = 0;
    // Empty fields are kept: "a\t\tb" gives "a", "" and "b".
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      row.push_back(line.substr(start, tab - start));
    }
    // The rest after the last tab is always a field, even when empty. A rule without a flag prints
    // a trailing tab and so still has three fields.
    row.push_back(line.substr(start));
    rows.push_back(std::move(row));
  }
  return rows;
}

// uap-core's own cases: user agent (hex) then the expected parts.
std::vector<std::vector<std::string>> Cases(std::string_view file, std::string_view keys, std::string& skip) {
  // file and keys are pasted into the script as source text, so keys must be a Python list. Hex
  // keeps tabs or line breaks in a user agent from splitting a row, and a missing part is printed
  // as an empty text, which is how Parse reports it.
  const std::string script = std::string(
                                 "import sys, yaml\n"
                                 "doc = yaml.safe_load(open(sys.argv[1] + '/tests/") +
                             std::string(file) +
                             "'))\n"
                             "for c in doc['test_cases']:\n"
                             "    parts = [c['user_agent_string'].encode().hex()]\n"
                             "    parts += ['' if c.get(k) is None else str(c.get(k)) for k in " +
                             std::string(keys) +
                             "]\n"
                             "    print('\\t'.join(parts))\n";
  return PythonRows(script, skip);
}

TEST(UserAgentTest, EveryRuleOfTheFileCompilesInRe2) {
  std::string skip;
  auto rows = PythonRows(
      "import sys, yaml\n"
      "doc = yaml.safe_load(open(sys.argv[1] + '/regexes.yaml'))\n"
      "for section in ('user_agent_parsers', 'os_parsers', 'device_parsers'):\n"
      "    for r in doc[section]:\n"
      "        print(section + '\\t' + r['regex'].encode().hex() + '\\t' + r.get('regex_flag', ''))\n",
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Guards against a pass on little or no data.
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    RE2::Options o;
    // The expectation below reports the error together with the expression, so RE2 need not log it
    // as well.
    o.set_log_errors(false);
    o.set_case_sensitive(row[2] != "i");
    RE2 re(Unhex(row[1]), o);
    EXPECT_TRUE(re.ok()) << row[0] << ": " << Unhex(row[1]) << ": " << re.error();
  }
  // The loop above reads the installed file, device rules included; this checks the browser and
  // system rules built into the binary, under the options the parser uses.
  EXPECT_EQ(CompileProblems(), "");
}

// The share of uap-core's own cases (browsers, then operating systems) that
// come out as the files say; every case that does not is printed with what
// came out.
TEST(UserAgentTest, MatchesUapCoreCases) {
  // keys and parts must list the same parts in the same order, because the rows are compared by
  // position.
  struct Suite {
    std::string_view file;
    std::string_view keys;
    std::function<std::vector<std::string>(const Result&)> parts;
  };
  const std::vector<Suite> suites = {
      {"test_ua.yaml", "['family', 'major', 'minor', 'patch']",
       [](const Result& r) {
         return std::vector<std::string>{r.agent.family, r.agent.major, r.agent.minor, r.agent.patch};
       }},
      {"test_os.yaml", "['family', 'major', 'minor', 'patch', 'patch_minor']",
       [](const Result& r) {
         return std::vector<std::string>{r.os.family, r.os.major, r.os.minor, r.os.patch, r.os.patch_minor};
       }},
  };
  for (const Suite& suite : suites) {
    std::string skip;
    auto rows = Cases(suite.file, suite.keys, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_GT(rows.size(), 100u);
    size_t failed = 0;
    for (const auto& row : rows) {
      const std::string ua = Unhex(row[0]);
      const std::vector<std::string> got = suite.parts(Parse(ua));
      // Field 0 is the user agent; the expected parts follow it.
      const std::vector<std::string> want(row.begin() + 1, row.end());
      if (got != want) {
        ++failed;
        ADD_FAILURE() << suite.file << ": " << ua << "\n  want " << ::testing::PrintToString(want) << "\n  got  "
                      << ::testing::PrintToString(got);
      }
    }
    std::printf("%s: %zu of %zu cases as uap-core says\n", std::string(suite.file).c_str(), rows.size() - failed,
                rows.size());
  }
}

TEST(UserAgentTest, NoRuleAndVersionTexts) {
  // No rule matches the empty text, so both families keep their default.
  const Result empty = Parse("");
  EXPECT_EQ(empty.agent.family, "Other");
  EXPECT_EQ(VersionText(empty.agent), "");
  EXPECT_EQ(empty.os.family, "Other");
  // An empty part in the middle is dropped along with its full stop.
  EXPECT_EQ(VersionText(Agent{"F", "1", "", "3"}), "1.3");
  EXPECT_EQ(VersionText(Os{"O", "10", "15", "7", "1"}), "10.15.7.1");
  // An empty major is not dropped, so the text begins with a full stop.
  EXPECT_EQ(VersionText(Os{"O", "", "2", "", ""}), ".2");
  const Result chrome = Parse(
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.109 Safari/537.36");
  EXPECT_EQ(chrome.agent.family, "Chrome");
  // An Agent has no fourth version part, so the 109 of 120.0.6099.109 does not appear.
  EXPECT_EQ(VersionText(chrome.agent), "120.0.6099");
  EXPECT_EQ(chrome.os.family, "Linux");
}

TEST(UserAgentTest, CacheIsBoundedAndSharedAcrossThreads) {
  // The loop below uses eleven distinct texts, ua and ten variants (extra/0, extra/2 up to
  // extra/18), so a capacity of 8 forces evictions while the threads run.
  Parser p(8);
  const std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:109.0) Gecko/20100101 Firefox/115.0";
  const Result direct = Parse(ua);
  std::vector<std::thread> threads;
  // One counter per thread, so the threads never write to the same element; they are read only
  // after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string text = i % 2 ? ua : ua + " extra/" + std::to_string(i % 20);
        const Result r = p.Parse(text);
        // Only odd rounds parse ua unchanged, so only those are compared with the uncached result.
        if (i % 2 && (r.agent.family != direct.agent.family || r.agent.major != direct.agent.major)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_LE(p.CachedForTests(), 8u);
  EXPECT_EQ(direct.agent.family, "Firefox");
  EXPECT_EQ(direct.agent.major, "115");
}

}  // namespace
}  // namespace quarnel::tsl::useragent
