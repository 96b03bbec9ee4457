#include "lumbra/fileconsumer/manager.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileconsumer {
namespace {

using testing::AppendFile;
using testing::MemPersister;
using testing::Sink;
using testing::TempDir;
using testing::WriteFile;

Config BaseConfig(const std::string& include) {
  metadata::RegisterGates();
  Config c = Config::NewDefault();
  c.criteria.include = {include};
  c.start_at = "beginning";
  c.poll_interval = std::chrono::milliseconds(10);
  c.fingerprint_size.bytes = 64;
  return c;
}

std::unique_ptr<Manager> MustBuild(const Config& c, Sink& sink) {
  auto m = c.Build(component::TelemetrySettings{}, sink.Callback());
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
  return std::move(m).value();
}

// Every line 0..n-1 exactly once (the payload is "line <i> <padding>").
void ExpectEachLineOnce(const std::vector<std::string>& tokens, int n) {
  std::map<int, int> seen;
  for (const std::string& t : tokens) {
    int i = std::stoi(t.substr(5));
    ++seen[i];
  }
  int missing = 0;
  int dup = 0;
  for (int i = 0; i < n; ++i) {
    if (seen[i] == 0) ++missing;
    if (seen[i] > 1) ++dup;
  }
  EXPECT_EQ(missing, 0) << "lines lost";
  EXPECT_EQ(dup, 0) << "lines duplicated";
  EXPECT_EQ(tokens.size(), static_cast<size_t>(n));
}

std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(40, 'p') + "\n"; }

void GzipFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gzFile out = gzopen((to + ".tmp").c_str(), "wb");
  gzwrite(out, data.data(), static_cast<unsigned>(data.size()));
  gzclose(out);
  std::filesystem::rename(to + ".tmp", to);
  std::filesystem::remove(from);
}

// A writer that appends numbered lines to dir/app.log continuously and
// rotates the file every `every` lines, once the consumer has delivered a
// line written after the previous rotation (so the file was seen).
void RunRotation(const std::string& kind, bool gzip_compress = false) {
  std::string dir = TempDir();
  std::string log = dir + "/app.log";
  Config c = BaseConfig(dir + "/app.log*");
  if (gzip_compress) c.compression = "auto";
  Sink sink;
  auto m = MustBuild(c, sink);
  MemPersister p;
  WriteFile(log, "");
  ASSERT_TRUE(m->Start(&p).ok());
  constexpr int kLines = 2000;
  constexpr int kEvery = 250;
  int rotation = 0;
  for (int i = 0; i < kLines; ++i) {
    if (i > 0 && i % kEvery == 0) {
      ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(i - kEvery + 1))) << "consumer stalled at " << i;
      std::string rotated = log + "." + std::to_string(++rotation);
      if (kind == "rename") {
        std::filesystem::rename(log, rotated);
        WriteFile(log, "");
        if (gzip_compress) GzipFile(rotated, rotated + ".gz");
      } else if (kind == "copytruncate") {
        std::filesystem::copy_file(log, rotated);
        ::truncate(log.c_str(), 0);
      } else if (kind == "delete") {
        ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(i))) << "consumer stalled at " << i;
        std::filesystem::remove(log);
        WriteFile(log, "");
      } else if (kind == "truncate") {
        ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(i))) << "consumer stalled at " << i;
        ::truncate(log.c_str(), 0);
      }
    }
    AppendFile(log, Line(i));
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sink.WaitFor(kLines));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything extra would show now
  m->Stop();
  ExpectEachLineOnce(sink.Tokens(), kLines);
}

TEST(ManagerRotationTest, RenameAndCreate) { RunRotation("rename"); }
TEST(ManagerRotationTest, RenameAndCompress) { RunRotation("rename", true); }
TEST(ManagerRotationTest, CopyTruncate) { RunRotation("copytruncate"); }
TEST(ManagerRotationTest, DeleteAndCreate) { RunRotation("delete"); }
TEST(ManagerRotationTest, TruncateThenGrow) { RunRotation("truncate"); }

struct PollRig {
  Sink sink;
  MemPersister p;
  std::unique_ptr<Manager> m;
  explicit PollRig(Config c) {
    c.poll_interval = std::chrono::hours(1);  // the test polls by hand
    m = MustBuild(c, sink);
  }
};

TEST(ManagerTest, StartAtEndSkipsContentOfFilesFoundInTheFirstPoll) {
  std::string dir = TempDir();
  Config c = BaseConfig(dir + "/*.log");
  c.start_at = "end";
  PollRig rig(c);
  WriteFile(dir + "/a.log", "before\n");
  ASSERT_TRUE(rig.m->Start(&rig.p).ok());
  rig.m->Poll(Context::Background());
  AppendFile(dir + "/a.log", "after\n");
  WriteFile(dir + "/b.log", "new file\n");  // found after the first poll: read from its start
  rig.m->Poll(Context::Background());
  rig.m->Stop();
  auto got = rig.sink.Tokens();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"after", "new file"}));
}

TEST(ManagerTest, RestartResumesFromTheCheckpoint) {
  std::string dir = TempDir();
  Config c = BaseConfig(dir + "/*.log");
  c.start_at = "end";  // not applicable once offsets are stored
  MemPersister p;
  WriteFile(dir + "/a.log", "");
  {
    PollRig rig(c);
    ASSERT_TRUE(rig.m->Start(&p).ok());
    rig.m->Poll(Context::Background());
    AppendFile(dir + "/a.log", "one stored line long enough\n");
    rig.m->Poll(Context::Background());
    rig.m->Stop();
    EXPECT_EQ(rig.sink.Tokens(), std::vector<std::string>{"one stored line long enough"});
  }
  EXPECT_TRUE(p.data.count("knownFiles"));
  AppendFile(dir + "/a.log", "written while stopped\n");
  WriteFile(dir + "/b.log", "new while stopped\n");
  PollRig rig(c);
  ASSERT_TRUE(rig.m->Start(&p).ok());
  rig.m->Poll(Context::Background());
  rig.m->Stop();
  auto got = rig.sink.Tokens();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"new while stopped", "written while stopped"}));
}

TEST(ManagerTest, OnTruncateModes) {
  struct Case {
    std::string mode;
    std::vector<std::string> want;
  };
  for (const Case& tc :
       {Case{"ignore", {"0123456789 after"}}, Case{"read_whole_file", {"0123456789", "01234", "0123456789 after"}},
        Case{"read_new", {"0123456789 after"}}}) {
    std::string dir = TempDir();
    Config c = BaseConfig(dir + "/*.log");
    c.fingerprint_size.bytes = 16;
    c.on_truncate = tc.mode;
    MemPersister p;
    WriteFile(dir + "/a.log", "0123456789\n0123456789 line two is longer\n");
    {
      PollRig rig(c);
      ASSERT_TRUE(rig.m->Start(&p).ok());
      rig.m->Poll(Context::Background());
      rig.m->Stop();
    }
    // The same first 16 bytes, now shorter than the stored offset (44).
    WriteFile(dir + "/a.log", "0123456789\n01234\n");
    PollRig rig(c);
    ASSERT_TRUE(rig.m->Start(&p).ok());
    rig.m->Poll(Context::Background());
    AppendFile(dir + "/a.log", std::string(40, ' ') + "0123456789 after\n");
    rig.m->Poll(Context::Background());
    rig.m->Stop();
    EXPECT_EQ(rig.sink.Tokens(), tc.want) << tc.mode;
  }
}

TEST(ManagerTest, OneFileReachedByTwoPathsIsReadOnce) {
  std::string dir = TempDir();
  WriteFile(dir + "/real.log", "only once\n");
  std::filesystem::create_symlink(dir + "/real.log", dir + "/link.log");
  Config c = BaseConfig(dir + "/*.log");
  c.max_concurrent_files = 2;  // groups of one: the two paths fall in different groups
  PollRig rig(c);
  ASSERT_TRUE(rig.m->Start(&rig.p).ok());
  rig.m->Poll(Context::Background());
  rig.m->Poll(Context::Background());
  rig.m->Stop();
  EXPECT_EQ(rig.sink.Tokens(), std::vector<std::string>{"only once"});
}

TEST(ManagerTest, MaxBatchesReadsOnlyTheFirstGroupsAndSavesOnlyAtStop) {
  std::string dir = TempDir();
  for (int i = 0; i < 3; ++i) WriteFile(dir + "/f" + std::to_string(i) + ".log", "file " + std::to_string(i) + "\n");
  Config c = BaseConfig(dir + "/*.log");
  c.max_concurrent_files = 2;
  c.max_batches = 1;
  PollRig rig(c);
  ASSERT_TRUE(rig.m->Start(&rig.p).ok());
  rig.m->Poll(Context::Background());
  rig.m->Poll(Context::Background());
  EXPECT_EQ(rig.sink.Tokens(), std::vector<std::string>{"file 0"});
  EXPECT_EQ(rig.p.batches, 0);
  rig.m->Stop();
  EXPECT_EQ(rig.p.batches, 1);
}

}  // namespace
}  // namespace quarnel::fileconsumer

namespace quarnel::fileconsumer {
namespace {

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST(ManagerScaleTest, TenThousandFilesByOneGlob) {
  std::string dir = TempDir();
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i)
    WriteFile(dir + "/f" + std::to_string(i) + ".log", "file " + std::to_string(i) + "\n");
  Config c = BaseConfig(dir + "/*.log");
  c.poll_interval = std::chrono::hours(1);
  Sink sink;
  auto m = MustBuild(c, sink);
  MemPersister p;
  int64_t before = RssKiB();
  ASSERT_TRUE(m->Start(&p).ok());
  m->Poll(Context::Background());
  int64_t after_first = RssKiB();
  m->Poll(Context::Background());  // nothing new: every file is known
  int64_t after_second = RssKiB();
  m->Stop();
  EXPECT_EQ(sink.Count(), static_cast<size_t>(kFiles));
  std::set<std::string> unique(sink.tokens.begin(), sink.tokens.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kFiles));
  std::printf("rss KiB: before %lld, after first poll %lld, after second %lld; checkpoint %zu bytes\n",
              static_cast<long long>(before), static_cast<long long>(after_first), static_cast<long long>(after_second),
              p.data["knownFiles"].size());
}

}  // namespace
}  // namespace quarnel::fileconsumer
