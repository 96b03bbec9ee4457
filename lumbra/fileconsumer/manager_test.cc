#include "lumbra/fileconsumer/manager.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::fileconsumer {
namespace {

using testing::AppendFile;
using testing::MemPersister;
using testing::Sink;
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
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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

// Multiline events of three lines; the reader holds the last one back until
// the next one begins (no forced flush: time alone never hands it on).
std::string Event(int i) { return "event " + std::to_string(i) + "\n  at a(" + std::to_string(i) + ")\n  at b"; }

Config MultilineConfig(const std::string& include) {
  Config c = BaseConfig(include);
  c.multiline.line_start_pattern = "^event ";
  c.force_flush_period = std::chrono::nanoseconds::zero();
  c.fingerprint_size.bytes = 16;  // shorter than the offset after two events
  return c;
}

// The file is moved away (not matched any more), deleted, or truncated after
// a copy was made (copytruncate) while its reader holds back its last
// event; new events go into a new file under its name. The held event is
// handed on whole, once, in the poll that finds the new file.
TEST(ManagerTest, HeldBackEventOfARotatedFileIsHandedOn) {
  for (const std::string kind : {"moved", "deleted", "copied and truncated", "truncated to a shorter file"}) {
    SCOPED_TRACE(kind);
    const fstest::TempDir tmp("fileconsumer");
    const std::string& dir = tmp.Path();
    const std::string log = dir + "/app.log";
    PollRig rig(MultilineConfig(log));
    WriteFile(log, Event(0) + "\n" + Event(1) + "\n" + Event(2) + "\n");
    ASSERT_TRUE(rig.m->Start(&rig.p).ok());
    rig.m->Poll(Context::Background());
    EXPECT_EQ(rig.sink.Tokens(), (std::vector<std::string>{Event(0), Event(1)}));
    if (kind == "moved") {
      std::filesystem::rename(log, dir + "/app.log.1");
      WriteFile(log, Event(3) + "\nevent 4\n");
    } else if (kind == "deleted") {
      std::filesystem::remove(log);
      WriteFile(log, Event(3) + "\nevent 4\n");
    } else if (kind == "copied and truncated") {
      std::filesystem::copy_file(log, dir + "/app.log.1");
      WriteFile(log, Event(3) + "\nevent 4\n");  // opened with O_TRUNC: the same file, emptied
    } else {
      // The same beginning as before (the same fingerprint, so the reader
      // goes on with its record), but shorter than the offset read to.
      WriteFile(log, Event(0) + "\n");
    }
    rig.m->Poll(Context::Background());
    rig.m->Poll(Context::Background());
    rig.m->Stop();
    std::vector<std::string> want = {Event(0), Event(1), Event(2)};
    if (kind != "truncated to a shorter file") want.push_back(Event(3));
    EXPECT_EQ(rig.sink.Tokens(), want);
  }
}

// A copy-and-truncate while the reader holds back the end of the file (a
// multiline event waiting for the next, or a line the last pass saw half
// written): the copy is matched under its new name and holds those bytes,
// whole. What was held back is read from there once, to the copy's end,
// never handed on as it was seen.
TEST(ManagerTest, ACopyTruncateWhileTheReaderHoldsBackReadsTheCopyOnce) {
  struct Case {
    std::string name;
    bool multiline;
    std::string before;  // in the file at the first poll
    std::string added;   // appended before the copy
    std::string after;   // the truncated file's new content
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a multiline event held back",
       true,
       Event(0) + "\n" + Event(1) + "\n" + Event(2),
       "\n",
       Event(3) + "\nevent 4\n",
       {Event(0), Event(1), Event(2), Event(3)}},
      {"a line seen half written",
       false,
       "first\nsecond\nthi",
       "rd\n",
       "fourth\n",
       {"first", "fourth", "second", "third"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fstest::TempDir tmp("fileconsumer");
    const std::string log = tmp.Path() + "/app.log";
    PollRig rig(tc.multiline ? MultilineConfig(log + "*") : BaseConfig(log + "*"));
    WriteFile(log, tc.before);
    ASSERT_TRUE(rig.m->Start(&rig.p).ok());
    rig.m->Poll(Context::Background());
    AppendFile(log, tc.added);
    std::filesystem::copy_file(log, log + ".1");
    WriteFile(log, tc.after);  // opened with O_TRUNC: the same file, emptied
    rig.m->Poll(Context::Background());
    rig.m->Poll(Context::Background());
    rig.m->Stop();
    auto got = rig.sink.Tokens();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want);
  }
}

// The file is copied, truncated and written again while its reader is in
// the middle of it (the pipeline held the reader at a hand-over): the reader
// stops before the new content at the old position; the copy goes on from
// there and the new content is read from its start. Every line once, no
// piece of a line.
TEST(ManagerTest, AFileRewrittenUnderItsReaderIsReadFromTheCopy) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string log = tmp.Path() + "/app.log";
  Config c = BaseConfig(log + "*");
  c.poll_interval = std::chrono::hours(1);  // the test polls by hand
  c.initial_buffer_size.bytes = 1024;       // the pass reads the file in many pieces
  std::string old_lines;
  for (int i = 0; i < 300; ++i) old_lines += Line(i);
  std::string new_lines;
  for (int i = 300; i < 900; ++i) new_lines += Line(i);
  std::mutex mu;
  std::vector<std::string> tokens;
  bool rotated = false;
  auto built = c.Build(component::TelemetrySettings{}, [&](const Context&, std::span<const std::string_view> toks,
                                                           const entry::Map&, int64_t, std::span<const int64_t>) {
    std::lock_guard lock(mu);
    tokens.insert(tokens.end(), toks.begin(), toks.end());
    if (!std::exchange(rotated, true)) {
      std::filesystem::copy_file(log, log + ".1");
      WriteFile(log, new_lines);  // longer than where the reader stands
    }
    return Error();
  });
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::unique_ptr<Manager> m = std::move(built).value();
  MemPersister p;
  WriteFile(log, old_lines);
  ASSERT_TRUE(m->Start(&p).ok());
  for (int i = 0; i < 3; ++i) m->Poll(Context::Background());
  m->Stop();
  std::lock_guard lock(mu);
  for (const std::string& t : tokens) ASSERT_EQ(t.rfind("line ", 0), 0u) << "a piece of a line: " << t;
  ExpectEachLineOnce(tokens, 900);
}

// An operator holds the position of the second line (a pending group) of
// each file. The stop keeps it where the next start reads the file again
// (storage that outlives the process, the file still there under its
// name), and the next start reads from it; a file moved away lets go of it
// (its records are written on, the saved position passes them), and
// without lasting storage no position is held at all.
TEST(ManagerTest, AStopKeepsThePositionsHeldInTheFilesItReadsAgain) {
  enum class Before { kNothing, kMovedAway };
  struct Case {
    std::string name;
    bool lasting;
    Before before_stop;
    bool given;  // the calls carry positions to hold
    bool kept;
  };
  for (const Case& c :
       {Case{"lasting", true, Before::kNothing, true, true}, Case{"moved away", true, Before::kMovedAway, true, false},
        Case{"not lasting", false, Before::kNothing, false, false}}) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir tmp("fileconsumer");
    const std::string log = tmp.Path() + "/app.log";
    Config cfg = BaseConfig(log);
    cfg.poll_interval = std::chrono::hours(1);  // the test polls by hand
    std::mutex mu;
    std::vector<helper::HeldPositionPtr> held;
    bool given = false;
    auto built = cfg.Build(component::TelemetrySettings{},
                           [&](const Context& ctx, std::span<const std::string_view> toks, const entry::Map&,
                               int64_t last, std::span<const int64_t> offsets) {
                             std::lock_guard lock(mu);
                             std::shared_ptr<helper::HeldPositions> holds = helper::HeldPositionsOf(ctx);
                             given = holds != nullptr;
                             const auto n = static_cast<int64_t>(toks.size());
                             if (holds && held.empty() && n >= 2)
                               held.push_back(holds->Hold({offsets[1], last - n + 1}));
                             return Error();
                           });
    ASSERT_TRUE(built.ok()) << built.error().Message();
    std::unique_ptr<Manager> m = std::move(built).value();
    MemPersister p;
    p.lasting = c.lasting;
    WriteFile(log, "one line\ntwo line\nthree line\n");
    ASSERT_TRUE(m->Start(&p).ok());
    m->Poll(Context::Background());
    if (c.before_stop == Before::kMovedAway) std::filesystem::rename(log, log + ".1");
    m->Stop();
    EXPECT_EQ(given, c.given);
    ASSERT_EQ(held.size(), c.given ? 1u : 0u);
    if (c.given) {
      EXPECT_EQ(held[0]->Kept(), c.kept);
    }
    if (c.before_stop == Before::kMovedAway) std::filesystem::rename(log + ".1", log);
    PollRig again(cfg);
    ASSERT_TRUE(again.m->Start(&p).ok());
    again.m->Poll(Context::Background());
    again.m->Stop();
    const std::vector<std::string> want = c.kept ? std::vector<std::string>{"two line", "three line"}
                                                 : std::vector<std::string>{};
    EXPECT_EQ(again.sink.Tokens(), want);
  }
}

// A file deleted once read to its end hands on its last event before it
// goes.
TEST(ManagerTest, DeleteAfterReadHandsOnTheLastEvent) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string log = tmp.Path() + "/app.log";
  Config c = MultilineConfig(log);
  c.delete_after_read = true;
  PollRig rig(c);
  WriteFile(log, Event(0) + "\n" + Event(1) + "\n" + Event(2) + "\n");
  ASSERT_TRUE(rig.m->Start(&rig.p).ok());
  rig.m->Poll(Context::Background());
  rig.m->Poll(Context::Background());
  rig.m->Stop();
  EXPECT_EQ(rig.sink.Tokens(), (std::vector<std::string>{Event(0), Event(1), Event(2)}));
  EXPECT_FALSE(std::filesystem::exists(log));
}

// A reader left out of a group is not a retired one: with groups of one
// file, each file's reader is closed after its group and read again in the
// next poll, and its held-back event waits for the rest of its lines.
TEST(ManagerTest, HeldBackEventOfAFileInAnotherGroupWaitsForItsLines) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  Config c = MultilineConfig(dir + "/*.log");
  c.max_concurrent_files = 2;  // groups of one
  PollRig rig(c);
  WriteFile(dir + "/a.log", Event(0) + "\nevent 1\n");
  WriteFile(dir + "/b.log", Event(10) + "\nevent 11\n");
  ASSERT_TRUE(rig.m->Start(&rig.p).ok());
  rig.m->Poll(Context::Background());
  rig.m->Poll(Context::Background());
  AppendFile(dir + "/a.log", "  at a(1)\n  at b\nevent 2\n");
  AppendFile(dir + "/b.log", "  at a(11)\n  at b\nevent 12\n");
  rig.m->Poll(Context::Background());
  rig.m->Stop();
  auto got = rig.sink.Tokens();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{Event(0), Event(1), Event(10), Event(11)}));
}

TEST(ManagerTest, StartAtEndSkipsContentOfFilesFoundInTheFirstPoll) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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
    const fstest::TempDir tmp("fileconsumer");
    const std::string& dir = tmp.Path();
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
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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

// Holds every emit call while closed, so a poll can be looked at while its
// readers are in the middle of their files.
struct HeldSink {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;
  std::vector<std::string> tokens;

  emit::Callback Callback() {
    return [this](const Context&, std::span<const std::string_view> toks, const entry::Map&, int64_t,
                  std::span<const int64_t>) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      --waiting;
      tokens.insert(tokens.end(), toks.begin(), toks.end());
      return Error();
    };
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits until n emit calls are held.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == n; });
  }
};

// Waits (up to 20 s) until the condition holds; its last value.
bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(ManagerTest, OpenAndReadingFileCounters) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  for (const char* name : {"a", "b", "c"}) WriteFile(dir + "/" + name + ".log", std::string(name) + " first line\n");
  Config c = BaseConfig(dir + "/*.log");
  c.poll_interval = std::chrono::hours(1);  // the test polls by hand
  auto meters = std::make_shared<telemetry::RecordingMeterProvider>();
  component::TelemetrySettings settings;
  settings.meter_provider = meters;
  HeldSink sink;
  auto built = c.Build(settings, sink.Callback());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::unique_ptr<Manager> m = std::move(built).value();
  MemPersister p;

  auto open = [&] { return meters->Sum("tessark_fileconsumer_open_files", {}); };
  auto reading = [&] { return meters->Sum("tessark_fileconsumer_reading_files", {}); };
  auto reads = [&] {
    const auto* s = meters->Find("tessark_fileconsumer_reading_files", {});
    return s != nullptr ? s->count : -1;
  };
  const auto* open_stream = meters->Find("tessark_fileconsumer_open_files", {});
  ASSERT_NE(open_stream, nullptr);
  EXPECT_EQ(open_stream->meter, metadata::kScopeName);
  EXPECT_EQ(open_stream->unit, "1");
  ASSERT_NE(meters->Find("tessark_fileconsumer_reading_files", {}), nullptr);

  ASSERT_TRUE(m->Start(&p).ok());
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(reading(), 0);

  // The first poll opens all three and reads them side by side.
  sink.Hold();
  std::thread poll([&] { m->Poll(Context::Background()); });
  bool held = sink.WaitHeld(3);
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_EQ(open(), 3);
    EXPECT_EQ(reading(), 3);
  }
  sink.Release();
  poll.join();
  // Read to their ends, they stay open for the next poll.
  EXPECT_EQ(open(), 3);
  EXPECT_EQ(reading(), 0);
  EXPECT_EQ(reads(), 6);

  // Found again unchanged: each read once more, none opened twice.
  m->Poll(Context::Background());
  EXPECT_EQ(open(), 3);
  EXPECT_EQ(reading(), 0);
  EXPECT_EQ(reads(), 12);

  // b goes away while a grows: during the poll only a has something to
  // read, and b's file is still open until the poll has found it gone.
  std::filesystem::remove(dir + "/b.log");
  AppendFile(dir + "/a.log", "a second line\n");
  sink.Hold();
  poll = std::thread([&] { m->Poll(Context::Background()); });
  held = sink.WaitHeld(1);
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_TRUE(Eventually([&] { return reading() == 1; })) << reading();
    EXPECT_EQ(open(), 3);
  }
  sink.Release();
  poll.join();
  EXPECT_EQ(open(), 2);
  EXPECT_EQ(reading(), 0);

  m->Stop();
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(reading(), 0);
  std::sort(sink.tokens.begin(), sink.tokens.end());
  EXPECT_EQ(sink.tokens, (std::vector<std::string>{"a first line", "a second line", "b first line", "c first line"}));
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
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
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
