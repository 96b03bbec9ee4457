// The traps that the operators and host_metrics pages warn of, run as the
// generated pages print them (docs/components/ under QUARNEL_SOURCE_DIR):
// regex_parser on stack traces that file_log's multiline joined, the
// severity_parser example's mapping, and host_metrics with `root_path` at a
// directory laid out as the page's table says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// A generated page of docs/components/; fails the test when it cannot be read.
std::string ComponentPage(const std::string& name) {
  // The directory comes from the environment, so a run by hand has to export it first. The helpers
  // that return a value use ADD_FAILURE or EXPECT and then return something empty, because gtest's
  // ASSERT macros can only be used in functions that return void.
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
    return {};
  }
  const std::string page = ReadFile(std::filesystem::path(source) / "docs/components" / name);
  EXPECT_FALSE(page.empty()) << "docs/components/" << name << " is missing or empty";
  return page;
}

// The text from the heading line `heading` to the next heading of its level
// or above; fails the test when the page has no such heading.
std::string Section(const std::string& page, const std::string& heading) {
  // The newline on each side makes the whole line match: `## regex` would not find `##
  // regex_parser`. A heading on the very first line of a page has no newline before it and is not
  // found.
  const size_t begin = page.find("\n" + heading + "\n");
  EXPECT_NE(begin, std::string::npos) << "the page has no heading " << heading;
  if (begin == std::string::npos) return {};
  // The search starts behind the heading's own line, so the heading cannot end its own section.
  // Only a line that starts with `## ` ends it: a `### ` line stays inside the section. Without a
  // later heading the section runs to the end of the page.
  const size_t end = page.find("\n## ", begin + heading.size() + 2);
  return page.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// The first ```yaml block of `text`, without its fences.
std::string FirstYaml(const std::string& text) {
  const size_t begin = text.find("```yaml\n");
  EXPECT_NE(begin, std::string::npos) << "no YAML block in:\n" << text.substr(0, 2000);
  if (begin == std::string::npos) return {};
  // 8 is the length of the opening fence with its newline. The length on the next line, end -
  // begin - 7, is one more than the text between the fences, so that the last line keeps its
  // newline. Callers need it: they append further YAML lines to the block and search it for whole
  // lines such as `root_path: /hostfs\n`.
  const size_t end = text.find("\n```", begin + 8);
  return text.substr(begin + 8, end == std::string::npos ? std::string::npos : end - begin - 7);
}

// An operator's example entry as an item of an `operators` list indented
// by six spaces (under receivers::file_log::operators).
std::string ListItem(const std::string& entry) {
  std::string out;
  bool first = true;
  size_t at = 0;
  // Each line is indented anew: `type: a\nb: c\n` becomes `      - type: a\n        b: c\n`, with
  // the later keys aligned under the first one. A newline at the end of the entry leaves `at` at
  // its size, so no empty line follows. Because the result ends in a newline, several items can be
  // joined with +.
  while (at < entry.size()) {
    const size_t nl = entry.find('\n', at);
    const std::string line = entry.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? entry.size() : nl + 1;
    out += (first ? "      - " : "        ") + line + "\n";
    first = false;
  }
  return out;
}

// Text in YAML single quotes.
std::string SingleQuoted(const std::string& text) {
  // Inside YAML single quotes the only escape is a doubled quote, so the backslashes of a regular
  // expression pass through as they are; `it's` becomes `'it''s'`.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The value of the `key: '...'` line of a YAML entry, unquoted.
std::string QuotedValue(const std::string& entry, const std::string& key) {
  // The key must start its line without indentation, and it goes into the expression unescaped, so
  // it has to be a plain word. The alternative `''` lets the value run on over doubled quotes,
  // where a bare `[^']*` would stop at the first of them.
  const std::regex line("(^|\n)" + key + ": '((?:[^']|'')*)'");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(entry, m, line)) << "no " << key << ": '...' in:\n" << entry;
  if (m.empty()) return {};
  // Undoes the doubling, the reverse of SingleQuoted. Group 2 is the value; group 1 holds only the
  // line start.
  return std::regex_replace(m[2].str(), std::regex("''"), "'");
}

// The log records of the file at `path` read by file_log with these extra
// receiver lines and operator list items, once `want` of them arrived;
// the agent's log beside them.
struct ReadThrough {
  std::vector<e2e::SeenLog> records;
  std::string log;
};
// `receiver_lines` are whole lines indented by four spaces and `operators` are items from
// ListItem; both are pasted in as they are, so each must end in a newline or be empty. The sink is
// created before the configuration because its address goes into it, and it is declared before the
// agent, so it outlives the agent process object.
ReadThrough ReadFileThrough(const fstest::TempDir& tmp, const std::string& path, const std::string& receiver_lines,
                            const std::string& operators, size_t want) {
  e2e::OTLPSink sink;
  EXPECT_FALSE(sink.Base().empty());
  const std::string config = WriteConfig(tmp, "config.yaml",
                                         "receivers:\n"
                                         "  file_log:\n"
                                         "    include: [" +
                                             path +
                                             "]\n"
                                             "    start_at: beginning\n" +
                                             receiver_lines + "    operators:\n" + operators +
                                             ExportToSink(sink.Base(), "file_log", {"logs"}));
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_TEST=1", tmp / "agent.log");
  EXPECT_TRUE(agent.Started());
  ReadThrough out;
  // An agent that has exited also ends the wait, so a crash does not use up the whole timeout.
  // `arrived` can therefore be true with too few records, which is why the count is compared again
  // below.
  const bool arrived = Eventually([&] { return e2e::LogRecords(sink).size() >= want || !agent.Running(); });
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
  // Read after the agent has ended, so that records that arrive during its shutdown count as well.
  // The check below asks for exactly `want`: a duplicate or an event split in two fails it just as
  // a lost one does.
  out.records = e2e::LogRecords(sink);
  out.log = agent.Log();
  EXPECT_TRUE(arrived && out.records.size() == want)
      << out.records.size() << " records arrived, " << want << " wanted:\n"
      << LogTail(out.log);
  return out;
}

// Records of several lines each: a stack trace, a one-line record, a
// trace with a cause, a one-line record; each begins with its time.
const std::vector<std::string> kTraceRecords = {
    "2027-01-02T10:00:00Z ERROR request failed\n"
    "java.lang.IllegalStateException: boom\n"
    "\tat com.example.A.run(A.java:10)\n"
    "\tat com.example.B.main(B.java:5)",
    "2027-01-02T10:00:01Z INFO all good",
    "2027-01-02T10:00:02Z WARN retrying\n"
    "Caused by: java.io.IOException: connection reset\n"
    "\tat com.example.C.call(C.java:7)",
    "2027-01-02T10:00:03Z INFO done",
};

// What follows "<time> <level> " in a record: all of its lines.
std::string Rest(const std::string& record) {
  // Cuts behind the second space: `2027-01-02T10:00:01Z INFO all good` gives `all good`. The lines
  // after the first stay in, since `msg` must hold the whole trace.
  const size_t first = record.find(' ');
  return record.substr(record.find(' ', first + 1) + 1);
}

// Four forms of one expression run over the same records, each in its own agent. The first comes
// from the page itself and the others are derived from it, so a changed example on the page is
// tested without a change here.
TEST(PageTrapsAgentTest, TheRegexParserPagesFormParsesAStackTraceWholeAndTheNaturalOneDoesNot) {
  const std::string section = Section(ComponentPage("operators.md"), "## regex_parser");
  const std::string page_regex = QuotedValue(FirstYaml(section), "regex");
  ASSERT_FALSE(page_regex.empty());
  // The page's words that the rows below run.
  ASSERT_NE(section.find("`(?P<msg>.*)$` matches nothing"), std::string::npos) << section;
  // These checks tie the page's statements to the rows: when the wording changes, the test fails
  // here and the rows have to be compared with the new text.
  ASSERT_NE(section.find("`(?s)` at the start of the expression does the same"), std::string::npos) << section;
  ASSERT_NE(section.find("With `send_quiet` it goes on unparsed and neither line is logged"), std::string::npos)
      << section;
  // Takes the `s` flag off the group. Without it a dot does not match a newline, so `.*` stops at
  // the end of the first line and `$` cannot match there while more lines follow. One-line records
  // match either way.
  const std::string natural = ReplaceOnce(page_regex, "(?s:(?P<msg>.*))", "(?P<msg>.*)");

  struct Row {
    std::string name;
    std::string regex;
    std::string on_error;  // empty: the default
    bool traces_parsed;    // the records of several lines
  };
  const std::vector<Row> rows = {
      {"the page's (?s:...) group", page_regex, "", true},
      {"the (?s) flag at the start", "(?s)" + natural, "", true},
      {"the natural (?P<msg>.*)$", natural, "", false},
      {"the natural one with on_error send_quiet", natural, "send_quiet", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.regex);
    fstest::TempDir tmp("page_traps_regex");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::string path = tmp / "app.log";
    {
      std::ofstream out(path);
      for (const std::string& r : kTraceRecords) out << r << "\n";
    }
    const std::string parser = "type: regex_parser\nregex: " + SingleQuoted(row.regex) + "\n" +
                               (row.on_error.empty() ? "" : "on_error: " + row.on_error + "\n");
    // A line that begins with a date starts a new event, and any other line joins the event before
    // it. The file has 4 + 1 + 3 + 1 = 9 lines and must give four records.
    const ReadThrough got = ReadFileThrough(tmp, path,
                                            "    multiline:\n"
                                            "      line_start_pattern: '^\\d{4}-\\d{2}-\\d{2}T'\n",
                                            ListItem(parser), kTraceRecords.size());
    // Looked up by body, so the order of arrival does not matter, and finding the entry proves
    // that the lines were joined unchanged. The pointers refer into `got.records`, which is not
    // altered while the map is in use.
    std::map<std::string, const e2e::SeenLog*> by_body;
    for (const e2e::SeenLog& l : got.records) by_body[l.record.body().string_value()] = &l;
    for (const std::string& want : kTraceRecords) {
      SCOPED_TRACE(want.substr(0, want.find('\n')));
      const auto it = by_body.find(want);
      ASSERT_NE(it, by_body.end()) << "no record with the whole event as its body";
      const std::string msg = e2e::AttrText(it->second->record.attributes(), "msg");
      const bool several_lines = want.find('\n') != std::string::npos;
      // The one-line records must be parsed in all four rows. Those of several lines are parsed in
      // the first two rows only; in the others they must still arrive, with their body whole but
      // without the attributes the expression would have set.
      if (!several_lines || row.traces_parsed) {
        EXPECT_EQ(msg, Rest(want));
        EXPECT_EQ(e2e::AttrText(it->second->record.attributes(), "time"), want.substr(0, want.find(' ')));
      } else {
        EXPECT_EQ(msg, "") << "sent unparsed";
        EXPECT_EQ(e2e::AttrText(it->second->record.attributes(), "level"), "") << "sent unparsed";
      }
    }
    // True for the third row alone: the expression fails there and on_error has its default. The
    // same value is compared with the presence of each message, so the first two rows and the
    // send_quiet row also prove that nothing is logged.
    const bool logged = !row.traces_parsed && row.on_error.empty();
    EXPECT_EQ(got.log.find("regex pattern does not match") != std::string::npos, logged) << LogTail(got.log);
    EXPECT_EQ(got.log.find("Failed to process entry") != std::string::npos, logged) << LogTail(got.log);
    EXPECT_EQ(got.log.find("failed to emit token") != std::string::npos, logged) << LogTail(got.log);
  }
}

// The severity number of each name the tests below use.
const std::map<std::string, int> kSeverityNumber = {{"debug", 5}, {"info", 9}, {"warn", 13}, {"error", 17}};

TEST(PageTrapsAgentTest, TheSeverityParserExampleMapsValuesListsRangesAndStatusClasses) {
  const std::string page = ComponentPage("operators.md");
  const std::string entry = FirstYaml(Section(page, "## severity_parser"));
  // The rows below put their value into `status`, so the page's example has to read that
  // attribute, or they would not exercise its mapping.
  ASSERT_NE(entry.find("parse_from: attributes.status\n"), std::string::npos) << entry;
  struct Row {
    std::string line;  // a JSON line of the file; its "row" tells the record
    int number;
    std::string text;
  };
  // The expected text is the value as the record had it, whatever it was mapped to: `OK` keeps its
  // case, the number 204 becomes `204`, and `302`, which no name lists, has severity 0 but keeps
  // its text. The last row uses a severity name itself as the value.
  const std::vector<Row> rows = {
      {R"({"row":"one value","status":"100"})", kSeverityNumber.at("debug"), "100"},
      {R"({"row":"a list member, another case","status":"OK"})", kSeverityNumber.at("info"), "OK"},
      {R"({"row":"2xx, a number in the record","status":204})", kSeverityNumber.at("info"), "204"},
      {R"({"row":"4xx","status":"404"})", kSeverityNumber.at("warn"), "404"},
      {R"({"row":"5xx in a list","status":"503"})", kSeverityNumber.at("error"), "503"},
      {R"({"row":"a range member","status":"950"})", kSeverityNumber.at("error"), "950"},
      {R"({"row":"a range's end","status":"999"})", kSeverityNumber.at("error"), "999"},
      {R"({"row":"mapped by none","status":"302"})", 0, "302"},
      {R"({"row":"the preset's name","status":"Error"})", kSeverityNumber.at("error"), "Error"},
  };
  fstest::TempDir tmp("page_traps_severity");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::string path = tmp / "status.log";
  {
    std::ofstream out(path);
    for (const Row& r : rows) out << r.line << "\n";
  }
  // json_parser has to come first: it turns the line into the attributes that the page's entry
  // reads and that the lookup by `row` needs.
  const ReadThrough got = ReadFileThrough(tmp, path, "", ListItem("type: json_parser") + ListItem(entry), rows.size());
  std::map<std::string, const e2e::SeenLog*> by_row;
  for (const e2e::SeenLog& l : got.records) by_row[e2e::AttrText(l.record.attributes(), "row")] = &l;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The prefix `{"row":"` is 8 characters long, so the name runs from index 8 to the next quote;
    // the first line gives `one value`. Each line must therefore begin with `row`, and the names
    // may hold no quotes.
    const std::string name = r.line.substr(8, r.line.find('"', 8) - 8);
    const auto it = by_row.find(name);
    ASSERT_NE(it, by_row.end());
    EXPECT_EQ(static_cast<int>(it->second->record.severity_number()), r.number);
    EXPECT_EQ(it->second->record.severity_text(), r.text);
  }
  // A value that no name maps, such as `302`, is not an error either: it must leave no message in
  // the log.
  EXPECT_EQ(got.log.find("Failed to process entry"), std::string::npos) << LogTail(got.log);
}

// Builds a mapping out of the names that the page's own sentences give, so that the page's example
// is what gets tested. The expressions follow the page's wording closely; a reworded sentence
// fails the test before an agent is started.
TEST(PageTrapsAgentTest, TheMappingDescriptionsTieAndForeignNamesHoldAsWritten) {
  const std::string page = ComponentPage("operators.md");
  std::smatch tie, foreign;
  ASSERT_TRUE(std::regex_search(page, tie, std::regex(R"(takes the name that sorts later \(`(\w+)` over `(\w+)`\))")))
      << "the mapping's description names no tie rule";
  ASSERT_TRUE(std::regex_search(page, foreign,
                                std::regex(R"(Any other name \(`(\w+)`, `(\w+)`\) gives its values )"
                                           R"(severity 0)")))
      << "the mapping's description names no refused names";
  const std::string winner = tie[1].str(), loser = tie[2].str();
  // Both names must have a known number, because the `at` calls below throw for any other.
  ASSERT_TRUE(kSeverityNumber.contains(winner) && kSeverityNumber.contains(loser)) << winner << " " << loser;
  // The winner is written first: the order in the file does not decide.
  const std::string entry = "type: severity_parser\nparse_from: attributes.status\nmapping:\n  " + winner +
                            ": [both]\n  " + loser + ": [both, only-" + loser + "]\n  " + foreign[1].str() +
                            ": [odd]\n  " + foreign[2].str() + ": [odder]\n";
  struct Row {
    std::string value;
    int number;
  };
  const std::vector<Row> rows = {
      {"both", kSeverityNumber.at(winner)}, {"only-" + loser, kSeverityNumber.at(loser)}, {"odd", 0}, {"odder", 0}};
  fstest::TempDir tmp("page_traps_tie");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::string path = tmp / "status.log";
  {
    std::ofstream out(path);
    for (const Row& r : rows) out << R"({"status":")" << r.value << "\"}\n";
  }
  const ReadThrough got = ReadFileThrough(tmp, path, "", ListItem("type: json_parser") + ListItem(entry), rows.size());
  std::map<std::string, int> by_value;
  for (const e2e::SeenLog& l : got.records) {
    // The severity text repeats the value that was read, so it serves as the key here and the
    // records need no extra field to tell them apart.
    by_value[l.record.severity_text()] = static_cast<int>(l.record.severity_number());
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    ASSERT_TRUE(by_value.contains(r.value));
    EXPECT_EQ(by_value.at(r.value), r.number);
  }
}

// The cells of the host_metrics page's table of what each scraper reads,
// by its first column.
std::map<std::string, std::string> RootTable(const std::string& page) {
  std::map<std::string, std::string> out;
  const size_t begin = page.find("| scraper | reads under `root_path` |");
  EXPECT_NE(begin, std::string::npos) << "the page has no table of what each scraper reads";
  if (begin == std::string::npos) return out;
  // The first cell may hold no `|`, while the second takes everything up to the last ` |` of the
  // line and so may contain some.
  const std::regex row(R"(^\| ([^|]+) \| (.+) \|$)");
  // Goes on with the line after the header, which is the separator. It is left out either because
  // it has no spaces around its dashes and does not match, or by the check for `---`. The first
  // line that does not start with `|` ends the table.
  size_t at = page.find('\n', begin) + 1;
  for (;;) {
    const size_t nl = page.find('\n', at);
    const std::string line = page.substr(at, nl - at);
    if (!line.starts_with("|")) break;
    std::smatch m;
    if (std::regex_match(line, m, row) && !m[1].str().starts_with("---")) out[m[1].str()] = m[2].str();
    at = nl + 1;
  }
  return out;
}

// The first element of each relative path a cell names in backquotes
// (`proc/stat` gives proc).
std::set<std::string> TopDirectories(const std::string& cell) {
  std::set<std::string> out;
  // The path must start with a lower-case letter and contain a slash, so absolute paths and single
  // words in backquotes are passed over.
  const std::regex quoted("`([a-z][^`]*)/[^`]*`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it) {
    const std::string path = (*it)[1].str();
    // The group reaches up to the last slash: `proc/self/mountinfo` gives `proc/self`, which is
    // cut to `proc` here. For `proc/stat` it is `proc` already; find then returns npos and substr
    // keeps all of it.
    out.insert(path.substr(0, path.find('/')));
  }
  return out;
}

// The root gets links to just those directories that the page's table names. If the page left out
// one that a scraper needs, the scraper would not find it under the root and its metric would be
// missing below.
TEST(PageTrapsAgentTest, HostMetricsReadsARootLaidOutAsThePageSays) {
  const std::string page = ComponentPage("host_metrics.md");
  const std::string receiver = FirstYaml(page);
  ASSERT_NE(receiver.find("root_path: /hostfs\n"), std::string::npos) << receiver;
  const std::map<std::string, std::string> table = RootTable(page);
  std::set<std::string> tops;
  // The texts must equal the table's first column to the letter. These are the row for the start
  // and the rows of the four scrapers whose metrics are awaited below.
  for (const std::string& scraper : {std::string("every scraper but nfs and process, at its start"), std::string("cpu"),
                                     std::string("memory"), std::string("filesystem"), std::string("processes")}) {
    ASSERT_TRUE(table.contains(scraper)) << "the table has no row " << scraper;
    const std::set<std::string> t = TopDirectories(table.at(scraper));
    EXPECT_FALSE(t.empty()) << scraper << ": " << table.at(scraper);
    tops.insert(t.begin(), t.end());
  }
  // The host's directories that the rows name, linked from the root.
  fstest::TempDir tmp("page_traps_root");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path root = tmp / "hostfs";
  std::filesystem::create_directories(root);
  // For `proc` this makes `hostfs/proc` a link to `/proc`, so the scrapers read live values of the
  // machine by way of the root.
  for (const std::string& top : tops) std::filesystem::create_directory_symlink("/" + top, root / top);

  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      ReplaceOnce(receiver, "/hostfs", root.string()) + ExportToSink(sink.Base(), "host_metrics", {"metrics"}));
  // Checked on its own first, so that a configuration that is refused shows its message here and
  // not just as an agent that ended early.
  const CommandRun valid = RunCommand("validate --config=file:" + config);
  EXPECT_EQ(valid.status, 0) << valid.output;
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_TEST=1", tmp / "agent.log");
  ASSERT_TRUE(agent.Started());
  // One metric for each of the four scrapers, with an attribute set for which a running Linux host
  // has a value above 0.
  const std::vector<std::pair<std::string, e2e::Attributes>> wanted = {
      {"system.cpu.time", {{"state", "idle"}}},
      {"system.memory.usage", {{"state", "used"}}},
      {"system.filesystem.usage", {{"mountpoint", "/"}, {"state", "used"}}},
      {"system.processes.count", {{"status", "running"}}},
  };
  const bool arrived = Eventually([&] {
    // Gives up waiting once the agent has ended. The result is true in that case too, so the check
    // after the wait asks again whether it is running.
    if (!agent.Running()) return true;
    for (const auto& [metric, attributes] : wanted) {
      if (!sink.Last(metric, attributes).has_value()) return false;
    }
    return true;
  });
  EXPECT_TRUE(arrived && agent.Running()) << LogTail(agent.Log());
  for (const auto& [metric, attributes] : wanted) {
    const std::optional<double> v = sink.Last(metric, attributes);
    ASSERT_TRUE(v.has_value()) << metric;
    EXPECT_GT(*v, 0) << metric;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
}

TEST(PageTrapsAgentTest, AHostMetricsRootWithoutWhatThePageNamesIsRefusedAsThePageSays) {
  const std::string page = ComponentPage("host_metrics.md");
  const std::string receiver = FirstYaml(page);
  // The page's two quoted refusals, of a root that does not exist and of one without proc/stat.
  std::vector<std::string> quoted;
  // The raw string needs the delimiter `re` because the expression itself contains `)"`, which
  // would end a plain one. It takes a quoted message that stands alone in parentheses, and the
  // message may hold no closing parenthesis.
  const std::regex refusal(R"re(\("((?:invalid root_path|failed to start)[^)]*)"\))re");
  for (std::sregex_iterator it(page.begin(), page.end(), refusal), end; it != end; ++it) quoted.push_back((*it)[1]);
  // Exactly two, because the rows below take them by position: the first on the page belongs to
  // the absent root, the second to the empty one.
  ASSERT_EQ(quoted.size(), 2u) << "the page quotes no refusal of each kind";

  fstest::TempDir tmp("page_traps_bare_root");
  tmp.KeepWhen(::testing::Test::HasFailure);
  struct Row {
    std::string name;
    std::filesystem::path root;
    std::string command;  // "validate" or "" (a run)
    std::string said;
  };
  std::filesystem::create_directories(tmp / "empty");
  // The absent root is tried with the validate command and the empty one with a real run. The
  // space after `validate` separates it from the flag that follows in the shell command.
  const std::vector<Row> rows = {
      {"a root that does not exist", tmp / "absent", "validate ", quoted[0]},
      {"an empty root", tmp / "empty", "", quoted[1]},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No sink is started for this test: the agent is expected to give up before it has anything to
    // export.
    const std::string config = WriteConfig(tmp, "config.yaml",
                                           ReplaceOnce(receiver, "/hostfs", row.root.string()) +
                                               ExportToSink("http://127.0.0.1:9", "host_metrics", {"metrics"}));
    // A run that does not end by itself is cut off after a minute.
    const CommandRun r = RunShell("timeout 60 " + std::string(AGENT_BIN) + " " + row.command +
                                  "--config=file:" + config + " 2>&1");
    // The status alone does not prove a refusal, since `timeout` also returns a nonzero status
    // when it cuts a run off; the search for the message below does.
    EXPECT_NE(r.status, 0) << r.output;
    // The page's messages speak of `/hostfs`, so the root of this row is put in its place before
    // the comparison.
    const std::string said = std::regex_replace(row.said, std::regex("/hostfs"), row.root.string());
    EXPECT_NE(r.output.find(said), std::string::npos) << "no " << said << " in:\n" << LogTail(r.output);
  }
}

TEST(PageTrapsAgentTest, HostMetricsSendsEntityEventsAsItsPageSays) {
  const std::string page = ComponentPage("host_metrics.md");
  ASSERT_NE(page.find("| Time between two host entity events, the records it sends on a logs pipeline (the first at "
                      "its start); 0: the first only. |"),
            std::string::npos)
      << "the page describes metadata_collection_interval otherwise";
  struct Row {
    std::string interval;
    size_t events;  // at least this many arrive
    bool more;      // whether more follow
  };
  // With `1s` at least three events must come, which shows that they repeat; with `0s` there must
  // be the first and no other.
  for (const Row& row : {Row{"1s", 3, true}, Row{"0s", 1, false}}) {
    SCOPED_TRACE("metadata_collection_interval " + row.interval);
    fstest::TempDir tmp("page_traps_entities");
    tmp.KeepWhen(::testing::Test::HasFailure);
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    // The receiver is on a logs pipeline only, so the records counted at the sink are the entity
    // events and not the values of the cpu scraper.
    const std::string config = WriteConfig(tmp, "config.yaml",
                                           "receivers:\n"
                                           "  host_metrics:\n"
                                           "    metadata_collection_interval: " +
                                               row.interval +
                                               "\n"
                                               "    scrapers:\n"
                                               "      cpu:\n" +
                                               ExportToSink(sink.Base(), "host_metrics", {"logs"}));
    Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_TEST=1", tmp / "agent.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_TRUE(Eventually([&] { return e2e::LogRecords(sink).size() >= row.events || !agent.Running(); }));
    // Three seconds are three times the interval of the other row, so an agent that took 0 for a
    // short interval would have sent more by then.
    if (!row.more) std::this_thread::sleep_for(std::chrono::seconds(3));  // time for a second one to come
    const size_t seen = e2e::LogRecords(sink).size();
    // With repeating events more may arrive between the wait and the count, so only a lower limit
    // holds there; the single event is compared exactly.
    EXPECT_TRUE(row.more ? seen >= row.events : seen == row.events) << seen << " events:\n" << LogTail(agent.Log());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
  }
}

}  // namespace
}  // namespace quarnel::agenttest
