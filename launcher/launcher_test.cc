// Tests of the launcher's logic, without replacing the test process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "launcher/launcher.h"
#include "launcher/test_util.h"
#include "tests/quote/quote_cases.h"

namespace quarnel::launcher {
namespace {

using ::testing::ElementsAre;
using testing::EnvOf;
using testing::Golden;
using ::testing::HasSubstr;
using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns the bare names in a directory, sorted because directory iteration has no fixed order.
// Names starting with a dot are included, so callers can use the result to show that a failed or
// finished write left no temporary file.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the mode with lstat, so a symbolic link reports its own mode and not its target's. The
// mask 07777 drops the file type but keeps the set-id and sticky bits, so a comparison with 0600
// also requires those bits to be clear. When lstat fails, the failure is recorded and the zeroed
// struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- text helpers ----------------------------------------------------------------

TEST(LauncherSetRule, BlankCountsAsUnsetAndAnythingElseIsTakenAsGiven) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "default"},
      {" ", "default"},
      {" \t\r\n\v\f", "default"},
      {"\u00a0\u2003\u3000", "default"},  // Unicode white space only
      {"x", "x"},
      {" x ", " x "},  // not trimmed
      {"\tvalue\n", "\tvalue\n"},
      {"\u00a0y", "\u00a0y"},
  };
  for (const auto& c : cases) {
    // The value is quoted in the failure text because most of these rows hold blanks or control
    // characters that would not show when printed raw.
    EXPECT_EQ(SetOr(EnvOf({{"V", c.value}}), "V", "default"), c.want) << QuoteMessage(c.value);
  }
  // A variable missing from the map ends the same way as a blank one, so callers need not tell the
  // two apart.
  EXPECT_EQ(SetOr(EnvOf({}), "V", "default"), "default");
}

TEST(LauncherTrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  a b \t"), "a b");
  // U+00A0 takes two bytes and U+2029 takes three, so both ends have to be trimmed by character.
  // Going by single bytes would leave parts of them behind.
  EXPECT_EQ(TrimSpace("\u00a0web\u2029"), "web");
  EXPECT_EQ(TrimSpace("\u00e9"), "\u00e9");  // not a space, multi-byte
  // The trailing blank goes but the stray byte before it stays. Trimming from the end has to stop
  // at a byte it cannot decode instead of dropping it, so that later UTF-8 checks still see the
  // bad text.
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");   // invalid byte is kept
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(LauncherPaths, JoinCleansLexically) {
  struct Case {
    std::string a, b, want;
  };
  // Cleaning looks at the text alone. "/etc/./x/../y" becomes "/etc/y" whether or not x exists or
  // is a link. A ".." at the root is dropped, as in "/.." giving "/a", while a leading ".." of a
  // relative path has nothing to cancel and is kept, so ".." joined with "../a" gives "../../a".
  const std::vector<Case> cases = {
      {"/etc/quarnel-agent/conf.d", "*.yaml", "/etc/quarnel-agent/conf.d/*.yaml"},
      {"/etc//x/", "a.yaml", "/etc/x/a.yaml"},
      {"/etc/./x/../y", "a.yaml", "/etc/y/a.yaml"},
      {"/..", "a", "/a"},
      {"rel/dir", "../a", "rel/a"},
      {"..", "../a", "../../a"},
      {".", "a.yaml", "a.yaml"},
      {"", "a.yaml", "a.yaml"},
      {"dir", "", "dir"},
      {"", "", ""},
      {"/", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(DirName("/opt/q/bin/quarnel-agent-launch"), "/opt/q/bin");
  // The root keeps its slash although other results lose the trailing separator, and a name
  // without any separator lies in ".".
  EXPECT_EQ(DirName("/launch"), "/");
  EXPECT_EQ(DirName("launch"), ".");
}

// The same table as the agent's Quote: the launcher escapes the same
// characters in messages and in the supervisor file.
TEST(LauncherQuoting, MessageAndYAMLFormsFollowTheSharedTable) {
  for (const quotecases::Case& c : quotecases::kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteMessage(c.in), c.quoted);
    EXPECT_EQ(Q(c.in), c.yaml);
    // The supervisor file only carries valid UTF-8 (supervisorYAML checks
    // first); such a scalar reads back as exactly the text.
    if (ValidUtf8(c.in)) {
      // The scalar goes through yaml-cpp as well as the table, so an escape that matches the
      // expected text but means something else to a YAML parser would still fail here.
      YAML::Node doc = YAML::Load("v: " + Q(c.in));
      EXPECT_EQ(doc["v"].as<std::string>(), std::string(c.in));
    }
  }
}

// ---- name matching and globbing ------------------------------------------------

TEST(LauncherMatchName, ShellStyle) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // A "]" directly after "[" is an ordinary member, so "[]]" matches "]". The pattern "*a*b" needs
  // backtracking on "xaybzb": stopping the second star at the first "b" leaves "zb" over, so the
  // star has to grow until the last "b" is reached.
  const std::vector<Case> cases = {
      {"*.yaml", "a.yaml", true},
      {"*.yaml", ".hidden.yaml", true},  // leading dot included
      {"*.yaml", ".yaml", true},
      {"*.yaml", "a.yml", false},
      {"*.yaml", "a.YAML", false},
      {"*.yaml", "a.yaml.bak", false},
      {"*.yaml", "a.yaml.yaml", true},
      {"a?c", "abc", true},
      {"a?c", "a\u00e9c", true},  // one character, two bytes
      {"a?c", "ac", false},
      {"[ab]x", "bx", true},
      {"[^ab]x", "bx", false},
      {"[!ab]x", "cx", true},
      {"[a-c]*", "conf", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*a*b", "xaybzb", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    auto got = MatchName(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
  // A malformed pattern is reported whatever the name is. "conf[" already differs from "x" at its
  // first character, yet the result has to be nullopt and not false, so the rest of the pattern
  // must be checked after a mismatch too.
  for (std::string bad : {"[", "conf[", "[a-", "x\\", "[]", "[\\"}) {
    EXPECT_FALSE(MatchName(bad, "x").has_value()) << bad;
    EXPECT_FALSE(MatchName(bad, "").has_value()) << bad;
  }
}

TEST(LauncherGlob, MatchesOnlyYamlInTheDirectoryInByteOrder) {
  TempDir tmp;
  const std::string dir = tmp / "conf.d";
  // The names are created out of order, so the expected order has to come from sorting. By first
  // byte, "." is 0x2e, "Z" is 0x5a, "a" is 0x61 and the accented letter starts with 0xc3. A
  // locale-aware sort would place them differently.
  for (std::string name : {"b.yaml", "a.yaml", "c.yml", "Z.yaml", ".hidden.yaml", "X.YAML", "\u00e9.yaml", "a.yaml~"})
    WriteFile(dir + "/" + name, "x: 1\n");
  MakeDir(dir + "/sub.yaml");             // a directory whose own name matches
  WriteFile(dir + "/nested/d.yaml", "");  // not searched
  std::string pattern = JoinPath(dir, "*.yaml");
  EXPECT_THAT(Glob(pattern), ElementsAre(dir + "/.hidden.yaml", dir + "/Z.yaml", dir + "/a.yaml", dir + "/b.yaml",
                                         dir + "/sub.yaml", dir + "/\u00e9.yaml"));
}

TEST(LauncherGlob, MissingMalformedAndPatternDirectories) {
  TempDir tmp;
  WriteFile(tmp / "conf1/b.yaml", "");
  WriteFile(tmp / "conf2/a.yaml", "");
  WriteFile(tmp / "c[nf/a.yaml", "");  // the literal name is never read
  // None of these is an error to the caller of Glob: a missing directory, a malformed element and
  // a file used as a directory each give an empty list.
  EXPECT_TRUE(Glob(tmp / "missing/*.yaml").empty());
  EXPECT_TRUE(Glob(tmp / "c[nf/*.yaml").empty());
  EXPECT_TRUE(Glob(tmp / "conf1/b.yaml/*.yaml").empty());  // not a directory
  // Pattern syntax in the directory name expands; the whole list is sorted.
  EXPECT_THAT(Glob(tmp / "conf?/*.yaml"), ElementsAre(tmp / "conf1/b.yaml", tmp / "conf2/a.yaml"));
  // A pattern without syntax names an existing file or nothing.
  EXPECT_THAT(Glob(tmp / "conf1/b.yaml"), ElementsAre(tmp / "conf1/b.yaml"));
  EXPECT_TRUE(Glob(tmp / "conf1/c.yaml").empty());
}

// ---- configFiles ---------------------------------------------------------------------

class LauncherConfigFiles : public ::testing::Test {
 protected:
  // b.yaml is written before a.yaml so that a sorted result cannot come from creation order, and
  // c.yml is a decoy that must stay out of the lists. The directories are not made first, so the
  // fixture relies on WriteFile to create missing parents.
  void SetUp() override {
    WriteFile(conf_ + "/b.yaml", "");
    WriteFile(conf_ + "/a.yaml", "");
    WriteFile(conf_ + "/c.yml", "");
    WriteFile(profiles_ + "/base.yaml", "");
    WriteFile(profiles_ + "/web.yaml", "");
    WriteFile(profiles_ + "/db.yaml", "");
  }
  // Runs ConfigFiles with both directories pointing into the temporary tree. Entries in extra are
  // assigned last and so replace these defaults, which lets a test name another QUARNEL_CONF_DIR.
  // Without extra entries no profiles are named.
  Result<std::vector<std::string>> Run(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> vars = {{"QUARNEL_CONF_DIR", conf_}, {"QUARNEL_PROFILE_DIR", profiles_}};
    for (auto& [k, v] : extra) vars[k] = v;
    return ConfigFiles(EnvOf(vars));
  }

  // This has to stay the first member. The initializers of conf_ and profiles_ use it, and members
  // are initialized in the order they are declared.
  TempDir tmp_;
  std::string conf_ = tmp_ / "conf.d";
  std::string profiles_ = tmp_ / "profiles";
};

TEST_F(LauncherConfigFiles, DirectoryMatchesThenBaseThenProfilesInOrder) {
  auto only = Run({});
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_THAT(only.value(), ElementsAre(conf_ + "/a.yaml", conf_ + "/b.yaml"));

  // Each name is trimmed after the split at commas. base.yaml comes in once, ahead of the named
  // profiles, although the list does not mention it, and the profiles keep the order of the
  // variable instead of being sorted.
  auto named = Run({{"QUARNEL_PROFILES", " web, db "}});
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_THAT(named.value(), ElementsAre(conf_ + "/a.yaml", conf_ + "/b.yaml", profiles_ + "/base.yaml",
                                         profiles_ + "/web.yaml", profiles_ + "/db.yaml"));

  auto dup = Run({{"QUARNEL_PROFILES", "db,,web,db"}});  // duplicates stay
  ASSERT_TRUE(dup.ok()) << dup.error();
  EXPECT_THAT(dup.value(), ElementsAre(conf_ + "/a.yaml", conf_ + "/b.yaml", profiles_ + "/base.yaml",
                                       profiles_ + "/db.yaml", profiles_ + "/web.yaml", profiles_ + "/db.yaml"));
}

TEST_F(LauncherConfigFiles, BlanksAndCommasAddOnlyBase) {
  // Commas make the value set, even though no name is left after splitting and trimming, so
  // base.yaml is still added. A value of blanks alone counts as unset and adds nothing, as
  // NothingFoundNamesTheConfigurationDirectory shows.
  auto r = Run({{"QUARNEL_PROFILES", " , ,, "}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r.value(), ElementsAre(conf_ + "/a.yaml", conf_ + "/b.yaml", profiles_ + "/base.yaml"));

  // Once the variable is set, base.yaml is required. Its absence fails the call although the
  // configuration directory still holds two usable files.
  std::filesystem::remove(profiles_ + "/base.yaml");
  auto missing = Run({{"QUARNEL_PROFILES", ","}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "config file: stat " + profiles_ + "/base.yaml: no such file or directory");
}

TEST_F(LauncherConfigFiles, MissingProfileFileNamesItsPath) {
  std::filesystem::remove(profiles_ + "/db.yaml");
  // web.yaml exists and comes first, yet the call returns the error and no partial list.
  auto r = Run({{"QUARNEL_PROFILES", "web, db"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "config file: stat " + profiles_ + "/db.yaml: no such file or directory");
}

TEST_F(LauncherConfigFiles, DanglingLinkInTheDirectoryFailsTheCheck) {
  // The link matches the pattern by name, so the listing includes it. The later stat follows the
  // link and fails, and that turns a dangling link into an error that names the link instead of a
  // file that is silently left out.
  ASSERT_EQ(::symlink((tmp_ / "nowhere.yaml").c_str(), (conf_ + "/link.yaml").c_str()), 0);
  auto r = Run({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "config file: stat " + conf_ + "/link.yaml: no such file or directory");
}

// The check asks whether stat succeeds on the path, not whether the path is a regular file, so a
// directory called dir.yaml stays in the list.
TEST_F(LauncherConfigFiles, DirectoryAsProfilePassesTheCheck) {
  MakeDir(profiles_ + "/dir.yaml");
  auto r = Run({{"QUARNEL_PROFILES", "dir"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().back(), profiles_ + "/dir.yaml");
}

TEST_F(LauncherConfigFiles, InvalidProfileNameFailsBeforeAnyFileIsChecked) {
  // With the directory gone, any stat of a profile file would fail. Seeing the name error shows
  // that the names are checked first. In "web, ../x" the valid name web comes first, and its
  // missing file still must not be reported.
  std::filesystem::remove_all(profiles_);  // nothing would pass the check
  struct Case {
    std::string profiles, want;
  };
  // A dot, a slash or a backslash makes a name invalid. The name is shown after trimming and in
  // its quoted form: " x\x01y.z " loses its outer blanks and its control byte is written as an
  // escape. The raw literals hold those backslashes as plain characters.
  const std::vector<Case> cases = {
      {"v1.2", R"(invalid profile name "v1.2")"},           {"web, ../x", R"(invalid profile name "../x")"},
      {"a\\b", R"(invalid profile name "a\\b")"},           {"a/b", R"(invalid profile name "a/b")"},
      {" x\x01y.z ", R"(invalid profile name "x\x01y.z")"},
  };
  for (const auto& c : cases) {
    auto r = Run({{"QUARNEL_PROFILES", c.profiles}});
    ASSERT_FALSE(r.ok()) << c.profiles;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(LauncherConfigFiles, NothingFoundNamesTheConfigurationDirectory) {
  const std::string empty = tmp_ / "empty";
  MakeDir(empty);
  auto r = Run({{"QUARNEL_CONF_DIR", empty}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no configuration: put a configuration file (*.yaml) in " + empty +
                           " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");

  // Blanks alone leave the profiles unset, so base.yaml is not asked for, and a missing
  // configuration directory gives the same message as an empty one.
  auto missing = Run({{"QUARNEL_CONF_DIR", tmp_ / "missing"}, {"QUARNEL_PROFILES", "  "}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "no configuration: put a configuration file (*.yaml) in " + (tmp_ / "missing") +
                " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
}

// A path that could break the message's line, or pass for its quoting, is
// shown quoted, so that every error stays one line; plain paths are shown
// as they are.
TEST_F(LauncherConfigFiles, PathsWithControlCharactersAreQuoted) {
  const std::string forged = "\nquarnel-agent-launch: forged";
  auto dir = Run({{"QUARNEL_CONF_DIR", tmp_ / ("x" + forged)}});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "no configuration: put a configuration file (*.yaml) in \"" + tmp_.Path() +
                             "/x\\nquarnel-agent-launch: forged\" (QUARNEL_CONF_DIR) or name profiles in "
                             "QUARNEL_PROFILES (README.md, \"The launcher\")");

  // The line break sits inside the name, so trimming keeps it, and the name holds none of the
  // characters that the name check refuses. It gets as far as the stat error, where the whole
  // path, with ".yaml" added after the forged text, has to be quoted.
  auto profile = Run({{"QUARNEL_PROFILES", "web,db" + forged}});
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), "config file: stat \"" + profiles_ +
                                 "/db\\nquarnel-agent-launch: forged.yaml\": no such file or directory");

  // A double quote alone is enough to have the path quoted. Shown raw, such a path could not be
  // told from one that the launcher had quoted itself.
  auto quote = Run({{"QUARNEL_CONF_DIR", tmp_ / "\"x\""}});
  ASSERT_FALSE(quote.ok());
  EXPECT_EQ(quote.error(),
            "no configuration: put a configuration file (*.yaml) in \"" + tmp_.Path() +
                "/\\\"x\\\"\" (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");

  WriteFile(tmp_ / "tab\there", "");
  // MakeDirs follows the same rule for paths in its errors. The file name is "tab", a tab
  // character and "here", since the escape takes the t, and the message shows that tab as a
  // backslash and a t.
  auto not_dir = MakeDirs(tmp_ / "tab\there/supervisor", 0700);
  ASSERT_TRUE(not_dir.has_value());
  EXPECT_EQ(not_dir->text, "mkdir \"" + tmp_.Path() + "/tab\\there\": not a directory");
}

TEST(LauncherConfigFilesDefaults, BlankDirectoryFallsBackToTheSystemDirectory) {
  // The test reads the real system directory, so its result would depend on the machine if that
  // directory existed.
  if (std::filesystem::exists(std::string(kDefaultConfDir)))
    GTEST_SKIP() << kDefaultConfDir << " exists on this machine";
  auto r = ConfigFiles(EnvOf({{"QUARNEL_CONF_DIR", " \t"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "no configuration: put a configuration file (*.yaml) in /etc/quarnel-agent/conf.d (QUARNEL_CONF_DIR) or "
            "name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
}

// ---- endpoint, labels, quoting ------------------------------------------------------

TEST(LauncherOpampEndpoint, DerivesTheWebSocketUrl) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4320//", "ws://127.0.0.1:4320/v1/opamp"},
      {"https://127.0.0.1", "wss://127.0.0.1/v1/opamp"},
      {"https://127.0.0.1/", "wss://127.0.0.1/v1/opamp"},
      {"HTTPS://127.0.0.1", "HTTPS://127.0.0.1/v1/opamp"},
      {"ws://127.0.0.1/v1", "ws://127.0.0.1/v1/v1/opamp"},
      {"wss://h", "wss://h/v1/opamp"},
      {"h:4320", "h:4320/v1/opamp"},
      {" https://h", " https://h/v1/opamp"},  // set, so taken as given
  };
  for (const auto& c : cases) EXPECT_EQ(OpampEndpoint(c.raw), c.want) << c.raw;
  // The expected URL is built from the same build-time macro, so the test holds for any host
  // chosen. A blank value takes the default endpoint, and its https scheme becomes wss like that
  // of a given one.
  const std::string by_default = std::string("wss://") + QUARNEL_INGEST_HOST + "/v1/opamp";
  EXPECT_EQ(OpampEndpoint(""), by_default);
  EXPECT_EQ(OpampEndpoint(" \t "), by_default);
}

TEST(LauncherParseLabels, KeepsWellFormedPairsInOrder) {
  using L = Labels;
  // Pieces are split at commas and then at the first "=", so "k=a=b" gives the key k and the value
  // "a=b". Blanks around the key and the value are removed. "broken" has no "=" and "=x" has no
  // key, so both are dropped without an error.
  EXPECT_EQ(ParseLabels("env=prod, team = core ,broken,=x,k=a=b"),
            (L{{"env", "prod"}, {"team", "core"}, {"k", "a=b"}}));
  // A repeated key is kept twice and in order, since Labels is a list and not a map. An empty
  // value is allowed, unlike an empty key.
  EXPECT_EQ(ParseLabels("a=1,a=2,empty="), (L{{"a", "1"}, {"a", "2"}, {"empty", ""}}));
  EXPECT_EQ(ParseLabels(" k \t= v w "), (L{{"k", "v w"}}));
  EXPECT_TRUE(ParseLabels("").empty());
  // Trimming comes before the test for an empty key, so "  = y" is dropped as well.
  EXPECT_TRUE(ParseLabels("broken, =x,  = y,,").empty());
}

TEST(LauncherFleetMode, LowerCasedExactWords) {
  for (std::string on : {"1", "true", "TRUE", "Yes", "yes", "tRuE"}) EXPECT_TRUE(FleetMode(on)) << on;
  // The value is lower-cased but not trimmed, so " 1" leaves fleet mode off. Words outside the
  // three accepted ones, such as "on", mean plain mode and are not reported as errors.
  for (std::string off : {"", " 1", "1 ", "on", "y", "0", "false", "yes!", "truee"})
    EXPECT_FALSE(FleetMode(off)) << off;
}

// ---- supervisorYAML ----------------------------------------------------------------------

TEST(LauncherSupervisorYAML, MatchesGoldenFiles) {
  struct Case {
    std::string golden;
    std::map<std::string, std::string> env;
    std::string agent;
    std::vector<std::string> files;
    std::string storage;
  };
  // The first case has label text that yields no label at all. The last puts quotes, backslashes
  // and line breaks into every kind of value, with a log level that would open a second server
  // section if it were written raw. The bell literal is split in two because a hex escape takes
  // all the hex digits after it and would swallow the "de" of "del".
  const std::vector<Case> cases = {
      {"supervisor_https.yaml",
       {{"QUARNEL_ENDPOINT", "https://127.0.0.1"}, {"QUARNEL_FLEET_LABELS", " , broken"}},
       "/opt/quarnel/bin/quarnel-agent",
       {"/etc/quarnel-agent/conf.d/a.yaml", "/etc/quarnel-agent/conf.d/b.yaml",
        "/etc/quarnel-agent/profiles/base.yaml"},
       "/var/lib/quarnel-agent/supervisor"},
      {"supervisor_http_labels.yaml",
       {{"QUARNEL_ENDPOINT", "http://127.0.0.1:4320//"},
        {"QUARNEL_FLEET_LABELS", "env=prod, team = core ,broken,=x,k=a=b"},
        {"QUARNEL_LOG_LEVEL", " debug "},
        {"QUARNEL_INGEST_KEY", "must-not-appear"}},
       "/opt/quarnel/bin/quarnel-agent",
       {"/etc/quarnel-agent/conf.d/a.yaml"},
       "/srv/data/supervisor"},
      {"supervisor_escapes.yaml",
       {{"QUARNEL_ENDPOINT", "https://127.0.0.1/a\"b\\c/"},
        {"QUARNEL_FLEET_LABELS", "a\\b=c\"d, owner = say \"hi\"\tthere\u2028now "},
        {"QUARNEL_LOG_LEVEL", "warn\nserver:\n  endpoint: \"ws://evil\""}},
       "/opt/q\"uarnel\\bin/agent",
       {"/etc/conf.d/line\nfeed.yaml", "/etc/conf.d/tab\there\r.yaml",
        "/etc/conf.d/bell\x07"
        "del\x7f.yaml"},
       "/data/\"s\"/supervisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto got = SupervisorYaml(EnvOf(c.env), c.agent, c.files, c.storage);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), Golden(c.golden));
    // The second case has the key's value in its environment. The file must carry a reference to
    // the variable and not the value itself.
    EXPECT_THAT(got.value(), ::testing::Not(HasSubstr("must-not-appear")));
  }
}

TEST(LauncherSupervisorYAML, TlsLinesOnlyForPlainWebSocket) {
  struct Case {
    std::string endpoint;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"http://h", true},  {"ws://127.0.0.1/v1", true}, {"https://h", false},
      {"HTTP://h", false}, {"wss://h", false},          {"", false},
  };
  // The text runs on into the next top-level key, so a match also shows that the TLS block closes
  // the server section.
  const std::string tls_lines = "\n  tls:\n    insecure: true\ncapabilities:\n";
  for (const auto& c : cases) {
    auto got = SupervisorYaml(EnvOf({{"QUARNEL_ENDPOINT", c.endpoint}}), "a", {"f"}, "s");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().find(tls_lines) != std::string::npos, c.tls) << c.endpoint;
    EXPECT_THAT(got.value(), HasSubstr("\n  endpoint: " + Q(OpampEndpoint(c.endpoint)) + "\n"));
  }
}

// Whatever the environment holds, the file reads back as the same document
// with exactly the given values: no value can add, end or reshape anything.
TEST(LauncherSupervisorYAML, NoValueCanInjectYaml) {
  const std::vector<std::string> nasty = {
      "plain",
      "a\nb",
      "x\n---\ny",
      "x\n...\n",
      "key: value",
      "- item",
      "#comment",
      "\"",
      "\\",
      "\\\"",
      "\"\nserver:\n  endpoint: \"ws://evil",
      "\ttab",
      "\r\n",
      "\x01\x02\x1b\x7f",
      "nel\u0085ls\u2028ps\u2029",
      "\ufeffbom",
      "${env:QUARNEL_INGEST_KEY}",
      "'single'",
      "  padded  ",
      "{flow: [1, 2]}",
      "&anchor *alias !tag |",
      "caf\u00e9 \U0001F600",
  };
  std::vector<std::string> files = nasty;
  std::string label_text;
  Labels labels;
  for (size_t i = 0; i < nasty.size(); ++i) {
    // Labels are trimmed and split at "," and "=": keep values that survive.
    std::string v(TrimSpace(nasty[i]));
    // A comma would split the value into two pieces, so the flow mapping is left out of the
    // labels, though it stays in the file list. The "\r\n" entry is trimmed to an empty value and
    // kept, because ParseLabels accepts one.
    if (v.find_first_of(",=") != std::string::npos) continue;
    // The key needs escaping too, so it carries a quote, a backslash, a colon and a hash. The
    // index keeps the keys distinct; with equal keys the size comparison further down would not
    // hold.
    std::string k = "k" + std::to_string(i) + "\"\\:#";
    labels.emplace_back(k, v);
    label_text += k + "=" + v + ",";
  }
  for (const auto& level : nasty) {
    SCOPED_TRACE(QuoteMessage(level));
    // A blank level counts as unset and would be replaced by the default, so it could not read
    // back as given.
    if (!IsSet(level)) continue;
    const std::string agent = "/opt/" + level + "/agent";
    const std::string storage = "/data/" + level;
    auto text = SupervisorYaml(EnvOf({{"QUARNEL_FLEET_LABELS", label_text},
                                      {"QUARNEL_LOG_LEVEL", level},
                                      {"QUARNEL_ENDPOINT", "https://h/" + level}}),
                               agent, files, storage);
    ASSERT_TRUE(text.ok()) << text.error();
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(text.value())) << text.value();
    ASSERT_TRUE(doc.IsMap());
    // The sizes matter as much as the values. A value that broke out of its quotes could add a key
    // and leave the expected ones readable, and the count would then be the sign of it.
    EXPECT_EQ(doc.size(), 5u);  // server, capabilities, agent, storage, telemetry
    EXPECT_EQ(doc["server"].size(), 2u);
    EXPECT_EQ(doc["server"]["endpoint"].as<std::string>(), OpampEndpoint("https://h/" + level));
    // The header keeps its reference text even when the same text also appears as an ordinary
    // value elsewhere in the document.
    EXPECT_EQ(doc["server"]["headers"]["Authorization"].as<std::string>(), "Bearer ${env:QUARNEL_INGEST_KEY}");
    EXPECT_EQ(doc["agent"].size(), 4u);
    EXPECT_EQ(doc["agent"]["executable"].as<std::string>(), agent);
    auto cf = doc["agent"]["config_files"];
    ASSERT_TRUE(cf.IsSequence());
    ASSERT_EQ(cf.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(cf[i].as<std::string>(), files[i]) << i;
    auto attrs = doc["agent"]["description"]["non_identifying_attributes"];
    ASSERT_EQ(attrs.size(), labels.size());
    for (const auto& [k, v] : labels) EXPECT_EQ(attrs[k].as<std::string>(), v) << k;
    EXPECT_EQ(doc["storage"].size(), 1u);
    EXPECT_EQ(doc["storage"]["directory"].as<std::string>(), storage);
    EXPECT_EQ(doc["telemetry"]["logs"].size(), 1u);
    EXPECT_EQ(doc["telemetry"]["logs"]["level"].as<std::string>(), level);
  }
}

TEST(LauncherSupervisorYAML, RefusesTextThatIsNotUtf8) {
  auto bad_file = SupervisorYaml(EnvOf({}), "/a", {"/etc/\xff.yaml"}, "/s");
  ASSERT_FALSE(bad_file.ok());
  EXPECT_EQ(bad_file.error(), "supervisor configuration: configuration file is not valid UTF-8: \"/etc/\\xff.yaml\"");
  // 0xc3 opens a two-byte character, and "(" cannot continue it. Labels are checked like file
  // paths, and the error says which kind of value was refused.
  auto bad_label = SupervisorYaml(EnvOf({{"QUARNEL_FLEET_LABELS", "k=\xc3("}}), "/a", {"/f"}, "/s");
  ASSERT_FALSE(bad_label.ok());
  EXPECT_THAT(bad_label.error(), HasSubstr("label is not valid UTF-8"));
}

// ---- executables -----------------------------------------------------------------------

TEST(LauncherSibling, BesideTheLauncherOrTheBareName) {
  EXPECT_EQ(SiblingOf(std::string("/opt/q/bin/quarnel-agent-launch"), "quarnel-agent"), "/opt/q/bin/quarnel-agent");
  EXPECT_EQ(SiblingOf(std::nullopt, "quarnel-agent"), "quarnel-agent");
  // The running test program stands in for the launcher here: Sibling has to give the path beside
  // whatever executable the system reports.
  auto self = SelfExecutable();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(Sibling("quarnel-agent-supervisor"),
            std::filesystem::path(*self).parent_path().string() + "/quarnel-agent-supervisor");
}

class LauncherLookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name plain exists twice, without execute permission in bin_ and with it in other_. The
    // search test needs both to show that the first one is passed over.
    WriteFile(bin_ + "/tool", "#!/bin/sh\n", 0755);
    WriteFile(bin_ + "/plain", "data", 0644);
    MakeDir(bin_ + "/adir");
    WriteFile(other_ + "/plain", "#!/bin/sh\n", 0755);
  }
  // Declared first because bin_ and other_ are built from it during initialization.
  TempDir tmp_;
  std::string bin_ = tmp_ / "bin";
  std::string other_ = tmp_ / "other";
};

TEST_F(LauncherLookPath, PathsWithASlash) {
  // The search list is empty, so the result can come from the given path alone.
  auto ok = LookPath(bin_ + "/tool", "");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value(), bin_ + "/tool");

  struct Case {
    std::string file, want;
  };
  const std::vector<Case> cases = {
      {bin_ + "/missing", "exec: \"" + bin_ + "/missing\": stat " + bin_ + "/missing: no such file or directory"},
      {bin_ + "/adir", "exec: \"" + bin_ + "/adir\": is a directory"},
      {bin_ + "/plain", "exec: \"" + bin_ + "/plain\": permission denied"},
  };
  for (const auto& c : cases) {
    // bin_ is on the search list here, but a name with a slash is not searched for, so each
    // failure states what is wrong with that one path.
    auto r = LookPath(c.file, bin_);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(LauncherLookPath, BareNamesSearchAbsoluteEntriesInOrder) {
  auto tool = LookPath("tool", "/nonexistent:" + other_ + ":" + bin_);
  ASSERT_TRUE(tool.ok()) << tool.error();
  EXPECT_EQ(tool.value(), bin_ + "/tool");
  // A file that cannot be run is passed over for the next entry.
  auto plain = LookPath("plain", bin_ + ":" + other_);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value(), other_ + "/plain");

  // The braces need one element type, so bin_ is passed as a C string to match the literals. An
  // empty list, a missing directory and a directory without the file all give the same message.
  for (std::string path : {"", "/nonexistent", bin_.c_str()}) {
    auto r = LookPath("absent", path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "exec: \"absent\": executable file not found in $PATH");
  }
}

TEST_F(LauncherLookPath, MatchThroughARelativeEntryIsRefused) {
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(tmp_.Path().c_str()), 0);
  // The working directory belongs to the whole process, and a failed ASSERT returns from the test
  // at once. The destructor restores it on every way out, before the fixture and its temporary
  // directory are torn down.
  struct Back {
    std::string dir;
    ~Back() { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  } back{cwd};
  const std::string refused = "exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    std::string cwd, path;
  };
  // In the second row the absolute entry also holds the tool, but the match through "./bin" comes
  // first and ends the search with a refusal. Moving on to the next entry would hide from the user
  // that the relative one matched.
  const std::vector<Case> cases = {
      {tmp_.Path(), "bin"},
      {tmp_.Path(), "./bin:" + bin_},  // the first match decides
      {bin_, "."},
      {bin_, "/nonexistent::" + bin_},  // an empty entry is the current directory
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(c.cwd.c_str()), 0);
    auto r = LookPath("tool", c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), refused) << c.path;
  }
  // The last case left the process in bin_, so it goes back to a directory where the relative
  // entry has nothing to offer.
  ASSERT_EQ(::chdir(tmp_.Path().c_str()), 0);
  // A relative entry that holds no match does not stop the search.
  auto found = LookPath("tool", "nothing-here:" + bin_);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value(), bin_ + "/tool");
}

// ---- writing the supervisor file ------------------------------------------------------

TEST(LauncherMakeDirs, CreatesMissingParentsAndLeavesExistingOnes) {
  TempDir tmp;
  // 0751 is an unusual mode on purpose: if the existing parent were given the requested 0700, the
  // check below would show it.
  MakeDir(tmp / "data", 0751);
  const mode_t old = ::umask(022);
  // The process-wide umask is put back right after the call and before any assertion, since a
  // failed ASSERT would otherwise leave it changed for later tests.
  auto err = MakeDirs(tmp / "data/a/b/supervisor", 0700);
  ::umask(old);
  ASSERT_FALSE(err.has_value()) << err->text;
  EXPECT_EQ(ModeOf(tmp / "data"), 0751u);
  EXPECT_EQ(ModeOf(tmp / "data/a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "data/a/b/supervisor"), 0700u);
  EXPECT_FALSE(MakeDirs(tmp / "data/a/b/supervisor", 0700).has_value());

  WriteFile(tmp / "file", "");
  auto not_dir = MakeDirs(tmp / "file/supervisor", 0700);
  ASSERT_TRUE(not_dir.has_value());
  // The message names the element that is in the way, not the full path that was asked for.
  EXPECT_EQ(not_dir->text, "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(LauncherMakeDirs, PathsOverTheSystemLimitAreRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The repeated paths break the limit on the whole path; the shortest adds 2100 pieces of two
  // bytes, which is 4200 and above the 4096 of Linux. The last one breaks the limit on a single
  // name, one byte past NAME_MAX, behind a parent that could have been created.
  const std::vector<std::string> too_long = {
      tmp / "d" + repeat("/a", 65000),  // once a crash, one stack frame per name
      tmp / "d" + repeat("/a", 20000),  // once 2,034 directories left behind
      tmp / "d" + repeat("/a", 2100),
      tmp / "d/" + std::string(NAME_MAX + 1, 'n') + "/supervisor",
  };
  for (const std::string& path : too_long) {
    auto err = MakeDirs(path, 0700);
    ASSERT_TRUE(err.has_value()) << path.size();
    EXPECT_EQ(err->text, "mkdir " + path + ": file name too long");
    // Even the first directory, d, must be absent. The limits therefore have to be checked over
    // the whole path before the first directory is made.
    EXPECT_TRUE(DirEntries(tmp.Path()).empty()) << path.size();
  }

  // Long names up to the limits are created.
  std::string fits = tmp / "d";
  while (fits.size() + 1 + NAME_MAX < PATH_MAX) fits += "/" + std::string(NAME_MAX, 'n');
  // PATH_MAX counts the terminating null, so the loop above stops while the path is at most
  // PATH_MAX - 1 bytes long. With limits of 4096 and 255, each round adds 256 bytes and the result
  // is between 3840 and 4095 bytes.
  auto err = MakeDirs(fits, 0700);
  ASSERT_FALSE(err.has_value()) << err->text;
  EXPECT_TRUE(std::filesystem::is_directory(fits));
}

TEST(LauncherWriteFileAtomic, NewAndReplacedFilesAreExactlyMode0600) {
  TempDir tmp;
  const std::string path = tmp / "supervisor.yaml";
  // With this mask a file created with mode 0600 ends up as 0600 & ~0277 = 0400. The expected 0600
  // therefore needs the mode to be set explicitly after creation.
  const mode_t old = ::umask(0277);  // would leave a new file read-only
  auto err = WriteFileAtomic(tmp.Path(), "supervisor.yaml", "first\n");
  ::umask(old);
  ASSERT_FALSE(err.has_value()) << err->text;
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  ::chmod(path.c_str(), 0644);
  // The old file's wider 0644 must not carry over. The new text arrives in a new file that is
  // renamed over the old one, and the new file brings its own mode.
  err = WriteFileAtomic(tmp.Path(), "supervisor.yaml", "second\n");
  ASSERT_FALSE(err.has_value()) << err->text;
  EXPECT_EQ(ReadFile(path), "second\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(DirEntries(tmp.Path()), ElementsAre("supervisor.yaml"));
}

TEST(LauncherWriteFileAtomic, ReplacesASymbolicLinkInsteadOfFollowingIt) {
  TempDir tmp;
  const std::string victim = tmp / "victim";
  WriteFile(victim, "precious\n", 0644);
  const std::string path = tmp / "dir/supervisor.yaml";
  MakeDir(tmp / "dir");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto err = WriteFileAtomic(tmp / "dir", "supervisor.yaml", "text\n");
  ASSERT_FALSE(err.has_value()) << err->text;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // The target keeps its mode as well as its content, so neither the write nor the change to 0600
  // went through the link.
  EXPECT_EQ(ModeOf(victim), 0644u);
  struct stat st {};
  // lstat looks at the name itself. With stat, a link that was still in place would pass as the
  // regular file it points to.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(path), "text\n");
}

TEST(LauncherWriteFileAtomic, FailureLeavesNothingBehind) {
  TempDir tmp;
  // A rename cannot put a file over a directory, so this failure comes at the last step, when the
  // temporary file already exists. The directory listing below shows that it was removed.
  MakeDir(tmp / "supervisor.yaml");  // cannot be replaced by a file
  auto err = WriteFileAtomic(tmp.Path(), "supervisor.yaml", "text\n");
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->text, HasSubstr("rename "));
  EXPECT_THAT(err->text, HasSubstr(tmp / "supervisor.yaml: is a directory"));
  EXPECT_THAT(DirEntries(tmp.Path()), ElementsAre("supervisor.yaml"));

  auto missing = WriteFileAtomic(tmp / "missing", "supervisor.yaml", "text\n");
  ASSERT_TRUE(missing.has_value());
  // The directory is opened as a step of its own, so the error names the directory and not the
  // file that was to be written into it.
  EXPECT_EQ(missing->text, "open " + (tmp / "missing") + ": no such file or directory");
}

// ---- plan -------------------------------------------------------------------------------------

class LauncherPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(conf_ + "/b.yaml", "");
    WriteFile(conf_ + "/a.yaml", "");
    WriteFile(profiles_ + "/base.yaml", "");
    WriteFile(profiles_ + "/web.yaml", "");
  }
  // Builds the environment alone and leaves the call to the test, because MakePlan also takes the
  // arguments and the launcher's own path. As above, entries in extra replace the defaults.
  Env PlanEnv(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> vars = {{"QUARNEL_CONF_DIR", conf_}, {"QUARNEL_PROFILE_DIR", profiles_}};
    for (auto& [k, v] : extra) vars[k] = v;
    return EnvOf(vars);
  }

  TempDir tmp_;
  std::string conf_ = tmp_ / "conf.d";
  std::string profiles_ = tmp_ / "profiles";
  // SetUp does not create this directory, so its presence after a plan shows that the launcher
  // wrote something.
  std::string data_ = tmp_ / "data";
  // No program is needed at this path. The plan derives its neighbours from the text, and the
  // tests compare the resulting strings.
  std::optional<std::string> self_ = "/opt/q/bin/quarnel-agent-launch";
};

TEST_F(LauncherPlans, PlainModeConfigOptionsThenOwnArguments) {
  // "on" is not one of the accepted words, so this is plain mode although QUARNEL_FLEET is set.
  auto p = MakePlan(PlanEnv({{"QUARNEL_PROFILES", "web"}, {"QUARNEL_FLEET", "on"}}),
                    {"--set=a.b=1", "--feature-gates=x"}, self_);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value().program, "/opt/q/bin/quarnel-agent");
  // The order is part of the contract: the program, the configuration files in the order of
  // ConfigFiles, then the launcher's own arguments unchanged.
  EXPECT_THAT(p.value().argv,
              ElementsAre("/opt/q/bin/quarnel-agent", "--config=file:" + conf_ + "/a.yaml",
                          "--config=file:" + conf_ + "/b.yaml", "--config=file:" + profiles_ + "/base.yaml",
                          "--config=file:" + profiles_ + "/web.yaml", "--set=a.b=1", "--feature-gates=x"));
  EXPECT_FALSE(std::filesystem::exists(data_));

  // Without its own path the launcher names the agent bare, for PATH.
  auto bare = MakePlan(PlanEnv({{"QUARNEL_AGENT_BIN", "  "}}), {}, std::nullopt);
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare.value().program, "quarnel-agent");
  EXPECT_EQ(bare.value().argv.front(), "quarnel-agent");

  auto given = MakePlan(PlanEnv({{"QUARNEL_AGENT_BIN", " /x/agent"}}), {}, self_);
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(given.value().program, " /x/agent");  // taken as given
}

TEST_F(LauncherPlans, FleetModeWritesTheFileAndStartsTheSupervisor) {
  const mode_t old = ::umask(022);
  // The data directory ends in a slash on purpose. The paths in the arguments and in the file must
  // come out without a doubled separator.
  auto p = MakePlan(PlanEnv({{"QUARNEL_FLEET", "Yes"},
                             {"QUARNEL_DATA_DIR", data_ + "/"},
                             {"QUARNEL_ENDPOINT", "http://127.0.0.1:4320"},
                             {"QUARNEL_FLEET_LABELS", "env=prod"},
                             {"QUARNEL_PROFILES", "web"}}),
                    {"--set=x=1"}, self_);
  ::umask(old);
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string file = data_ + "/supervisor/supervisor.yaml";
  EXPECT_EQ(p.value().program, "/opt/q/bin/quarnel-agent-supervisor");
  // The supervisor gets a single configuration option. The agent's own files are listed inside the
  // written YAML and not on this command line.
  EXPECT_THAT(p.value().argv, ElementsAre("/opt/q/bin/quarnel-agent-supervisor", "--config=" + file, "--set=x=1"));
  // The temporary paths differ from run to run, so the golden file holds placeholders that are
  // filled in before the comparison.
  EXPECT_EQ(ReadFile(file),
            testing::Substitute(
                Golden("supervisor_fleet_run.yaml"),
                {{"AGENT", "/opt/q/bin/quarnel-agent"}, {"CONF", conf_}, {"PROFILES", profiles_}, {"DATA", data_}}));
  EXPECT_EQ(ModeOf(data_ + "/supervisor"), 0700u);
  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);

  // This second plan finds the directory and the file already there and still has to succeed. The
  // supervisor's name is used as given, without a directory, and the file's path is the same with
  // or without the trailing slash.
  auto sup = MakePlan(
      PlanEnv({{"QUARNEL_FLEET", "1"}, {"QUARNEL_DATA_DIR", data_}, {"QUARNEL_SUPERVISOR_BIN", "my-supervisor"}}), {},
      std::nullopt);
  ASSERT_TRUE(sup.ok()) << sup.error();
  EXPECT_THAT(sup.value().argv, ElementsAre("my-supervisor", "--config=" + file));
}

TEST_F(LauncherPlans, FailuresStopBeforeAnythingIsWritten) {
  // The bad label is found while the YAML text is built. The missing data directory afterwards
  // shows that the text is complete before any directory is created.
  auto bad = MakePlan(
      PlanEnv({{"QUARNEL_FLEET", "true"}, {"QUARNEL_DATA_DIR", data_}, {"QUARNEL_FLEET_LABELS", "k=\xff"}}), {}, self_);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("not valid UTF-8"));
  EXPECT_FALSE(std::filesystem::exists(data_));

  // Discovery comes before the fleet steps, so a start without any configuration leaves no trace
  // on disk either.
  std::filesystem::remove_all(conf_);
  auto none = MakePlan(PlanEnv({{"QUARNEL_FLEET", "true"}, {"QUARNEL_DATA_DIR", data_}}), {}, self_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no configuration: put a configuration file (*.yaml) in " + conf_ +
                              " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

// The README's section on the launcher names every variable the launcher
// reads (each given to the environment lookup by its name in the source),
// and the one it leaves to the supervisor.
TEST(LauncherReadme, NamesEveryVariableTheLauncherReads) {
  const char* root = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest, which sets QUARNEL_SOURCE_DIR";
  // A file that cannot be opened reads as an empty string. That does not pass unnoticed: an empty
  // README has no launcher section, and an empty source gives too few names for the count below.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string source = read(std::filesystem::path(root) / "launcher/launcher.cc");
  const std::string readme = read(std::filesystem::path(root) / "README.md");
  const size_t begin = readme.find("\n## The launcher\n");
  ASSERT_NE(begin, std::string::npos) << "README.md has no section \"The launcher\"";
  // The section runs to the next heading of the same level. If it is the last one, find returns
  // npos and the length becomes a huge number, which substr cuts off at the end of the text.
  const std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
  std::vector<std::string> read_vars = {"QUARNEL_INGEST_KEY"};
  // The quotes on both sides limit the match to literals that are exactly a variable name. A name
  // inside a longer message does not count as a read.
  const std::regex name("\"(QUARNEL_[A-Z_]+)\"");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), name); it != std::sregex_iterator(); ++it) {
    read_vars.push_back((*it)[1]);
  }
  // The lower bound keeps the loop below from passing on nothing if the lookups were written in
  // another style and the pattern stopped matching. Repeated names count each time, so this is not
  // a count of distinct variables.
  EXPECT_GE(read_vars.size(), 11u);  // the ten the launcher reads, and the supervisor's token
  for (const std::string& v : read_vars) {
    // The cell borders and backquotes are part of the search text. Without them the row for
    // QUARNEL_FLEET_LABELS would also satisfy the search for QUARNEL_FLEET.
    EXPECT_NE(section.find("| `" + v + "` |"), std::string::npos) << v << " is not in the README's table";
  }
}

}  // namespace
}  // namespace quarnel::launcher
