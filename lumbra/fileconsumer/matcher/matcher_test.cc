/*
 * Checks the matcher in layers: plain glob strings, then directory walks over real files, then the
 * ordered result of a Matcher built from Criteria. The file tests write into a temporary directory
 * and prefix each pattern with its path. The ordering and construction tests register the gates
 * and then go through New, whose result is checked before MatchFiles is called or the error text
 * is read.
 */
#include "lumbra/fileconsumer/matcher/matcher.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileconsumer::matcher {
namespace {

TEST(MatcherTest, GlobSyntax) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/*.log", "/a/x.log", true},        {"/a/*.log", "/a/b/x.log", false},  {"/a/**/x.log", "/a/x.log", true},
      {"/a/**/x.log", "/a/b/c/x.log", true}, {"/a/{x,y}.log", "/a/y.log", true}, {"/a/[xy].log", "/a/z.log", false},
      {"/a/?.log", "/a/x.log", true},        {"/a/.*", "/a/.hidden", true},      {"a/*.log", "/a/x.log", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(GlobMatch(tc.pattern, tc.path), tc.want) << tc.pattern << " " << tc.path;
}

TEST(MatcherTest, FindFilesIsSortedUniqueFilesOnly) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& d = tmp.Path();
  std::filesystem::create_directories(d + "/sub/deep");
  std::filesystem::create_directories(d + "/dir.log");
  for (const char* f : {"/b.log", "/a.log", "/skip.log", "/sub/deep/c.log"}) testing::WriteFile(d + f, "x");
  std::filesystem::create_symlink(d + "/a.log", d + "/z_link.log");  // the same file again
  // The file a.log is matched by two includes but expected once. Both dir.log, a directory, and
  // z_link.log, a symlink, fit `*.log` by name and must still be absent from the result.
  auto [files, err] = FindFiles({d + "/*.log", d + "/a.log", d + "/**/c.log"}, {d + "/skip*"});
  EXPECT_FALSE(err);
  EXPECT_EQ(files, (std::vector<std::string>{d + "/a.log", d + "/b.log", d + "/sub/deep/c.log"}));
}

// Root reads every directory through two capabilities: this thread goes
// without them while it lives, so that a closed directory is closed to it.
class DirectoryRightsDropped {
 public:
  DirectoryRightsDropped() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the capability interface passes two 32-bit words per set. Both capabilities
    // have numbers below 32, so clearing bits in the first word is enough. Only the effective set
    // changes; the permitted set keeps them, which lets the destructor raise them again.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~DirectoryRightsDropped() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved capabilities when it is destroyed, while the first object is
  // still meant to hold them down.
  DirectoryRightsDropped(const DirectoryRightsDropped&) = delete;
  DirectoryRightsDropped& operator=(const DirectoryRightsDropped&) = delete;
  bool ok() const { return ok_; }

 private:
  // A pid of 0 means the calling thread, so the object must be destroyed on the thread that made
  // it.
  __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST(MatcherTest, UnreadableDirectoryStillReturnsReachableFiles) {
  // Filled in only for root, since mode 0 already shuts out an ordinary owner. Being declared
  // before tmp, it is destroyed after it.
  std::optional<DirectoryRightsDropped> rights;
  if (geteuid() == 0) {
    rights.emplace();
    if (!rights->ok()) GTEST_SKIP() << "root reads every directory, and cannot give that up here";
  }
  const fstest::TempDir tmp("fileconsumer");
  const std::string& d = tmp.Path();
  std::filesystem::create_directories(d + "/closed");
  testing::WriteFile(d + "/closed/x.log", "x");
  testing::WriteFile(d + "/open.log", "x");
  ::chmod((d + "/closed").c_str(), 0);
  // The mode is 0 only around this call and is put back before any check.
  auto [files, err] = FindFiles({d + "/**/*.log"}, {});
  ::chmod((d + "/closed").c_str(), 0755);
  // One closed directory must not cost the files found elsewhere: the result and the error come
  // together.
  EXPECT_EQ(files, std::vector<std::string>{d + "/open.log"});
  EXPECT_NE(err.Message().find("find files with '" + d + "/**/*.log' pattern: "), std::string::npos);
}

TEST(MatcherTest, OrderingCriteria) {
  metadata::RegisterGates();
  const fstest::TempDir tmp("fileconsumer");
  const std::string& d = tmp.Path();
  for (const char* f : {"/a-10.log", "/a-9.log", "/a-x.log", "/b-1.log", "/b-2.log"}) testing::WriteFile(d + f, "x");
  auto numeric = [&](std::optional<int64_t> top_n, std::string group_by) {
    Criteria c;
    c.include = {d + "/*.log"};
    // `\w+` takes letters too, so a-x.log passes this regex and fails only when `x` is parsed as a
    // number.
    c.ordering_criteria.regex = R"(-(?P<n>\w+)\.log)";
    c.ordering_criteria.top_n = top_n;
    c.ordering_criteria.group_by = std::move(group_by);
    c.ordering_criteria.sort_by = {Sort{.sort_type = "numeric", .regex_key = "n"}};
    return New(c);
  };
  {
    // With top_n 0 every parsed file is kept. Sorting descends because `ascending` is left false,
    // and 10 comes before 9, which a text comparison would reverse.
    auto m = numeric(0, "");
    ASSERT_TRUE(m.ok());
    auto [files, err] = (*m)->MatchFiles();
    EXPECT_EQ(files, (std::vector<std::string>{d + "/a-10.log", d + "/a-9.log", d + "/b-2.log", d + "/b-1.log"}));
    EXPECT_FALSE(err);  // a group that kept files reports no filter errors
  }
  {
    // A single candidate whose capture does not parse: nothing, and the parse error.
    Criteria c;
    c.include = {d + "/a-x.log"};
    c.ordering_criteria.regex = R"(-(?P<n>\w+)\.log)";
    c.ordering_criteria.top_n = 0;
    c.ordering_criteria.sort_by = {Sort{.sort_type = "numeric", .regex_key = "n"}};
    auto m = New(c);
    ASSERT_TRUE(m.ok());
    auto [files, err] = (*m)->MatchFiles();
    EXPECT_TRUE(files.empty());
    EXPECT_NE(err.Message().find("invalid syntax"), std::string::npos) << err.Message();
  }
  {
    // The regex captures the letter before the dash, giving groups `a` and `b`; the largest
    // numbers in them are 10 and 2.
    auto m = numeric(std::nullopt, R"(/(\w)-)");  // top_n 1 per group
    ASSERT_TRUE(m.ok());
    auto [files, err] = (*m)->MatchFiles();
    // Sorted here so that the check does not depend on the order of the groups.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{d + "/a-10.log", d + "/b-2.log"}));
  }
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  // The gate is on only while New runs: the unset top_n accepted above is now refused at
  // construction.
  scoped_gate.emplace("filelog.requireExplicitTopN", true);
  auto strict = numeric(std::nullopt, "");
  scoped_gate.reset();
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Message(),
            "'top_n' must be set explicitly when 'ordering_criteria.sort_by' is configured (use 0 to match all files)");
}

TEST(MatcherTest, NewErrors) {
  metadata::RegisterGates();
  // `change` edits a Criteria that has one valid include; `want` is the start of the expected
  // error, or empty when New must succeed.
  struct Case {
    std::function<void(Criteria&)> change;
    std::string want;
  };
  // The `size` case sets no regex either, yet expects the sort_type message, so the order of New's
  // checks matters here.
  const std::vector<Case> cases = {
      {[](Criteria& c) { c.include.clear(); }, "'include' must be specified"},
      {[](Criteria& c) { c.exclude = {"{a"}; }, "exclude: parse glob: syntax error in pattern"},
      {[](Criteria& c) { c.ordering_criteria.group_by = "("; }, "compile group_by regex: "},
      {[](Criteria& c) { c.ordering_criteria.sort_by = {Sort{.sort_type = "numeric"}}; },
       "'regex' must be specified when 'sort_by' is specified"},
      {[](Criteria& c) {
         // The regex is set so that New gets past the missing-regex error and reaches the missing
         // regex_key.
         c.ordering_criteria.regex = "(?P<n>x)";
         c.ordering_criteria.sort_by = {Sort{.sort_type = "numeric"}};
       },
       "numeric sort: regex key must be specified"},
      {[](Criteria& c) {
         c.ordering_criteria.regex = "(?P<n>x)";
         c.ordering_criteria.sort_by = {Sort{.sort_type = "timestamp", .layout = "%Y", .location = "Nowhere/City"}};
       },
       "timestamp sort: load location Nowhere/City: "},
      {[](Criteria& c) { c.ordering_criteria.sort_by = {Sort{.sort_type = "size"}}; }, "'sort_type' must be specified"},
      {[](Criteria& c) {
         c.ordering_criteria.top_n = -1;
         c.ordering_criteria.sort_by = {Sort{.sort_type = "mtime"}};
       },
       "'top_n' must not be negative"},
      {[](Criteria& c) {
         c.ordering_criteria.regex = "(";  // not looked at with only mtime rules
         c.ordering_criteria.sort_by = {Sort{.sort_type = "mtime"}};
       },
       ""},
  };
  for (const Case& tc : cases) {
    Criteria c;
    c.include = {"/tmp/*.log"};
    tc.change(c);
    auto m = New(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok()) << tc.want;
      // Only the start is compared, which leaves the detail after prefixes such as `compile
      // group_by regex: ` open.
      EXPECT_TRUE(m.error().Message().starts_with(tc.want)) << m.error().Message();
    }
  }
}

}  // namespace
}  // namespace quarnel::fileconsumer::matcher
