/*
 * Runs the storage client against real files in temporary folders and checks what its calls return
 * and what a reopened file holds. MustOpen and Value turn failures into exceptions, so a test body
 * can use their results directly, while FillAndThin builds the sparse file that the compaction
 * tests need. A reopen comes after Close, because the old client object is still alive when the
 * new one asks for the exclusive file lock. Log messages caught by an ObserverCore show events
 * that no return value reports, such as a finished or skipped compaction. Conditions that affect a
 * whole process or machine, a file size limit and a small mounted file system, are confined to a
 * forked child and a scoped mount.
 */
#include "extension/storage/filestorage/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "extension/storage/filestorage/testing_util.h"

namespace quarnel::filestorage {
namespace {

using storage::DeleteOperation;
using storage::GetOperation;
using storage::Operation;
using storage::SetOperation;
using testing::Bg;
using testing::TempDir;
using testing::TestConfig;

// Throws instead of using ASSERT, which needs a function returning void. GoogleTest reports an
// escaped exception as a failure of the running test.
std::shared_ptr<FileStorageClient> MustOpen(const std::string& path, const Config& cfg, Logger logger = Logger()) {
  Result<std::shared_ptr<FileStorageClient>> c = FileStorageClient::New(std::move(logger), path, cfg);
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  return *c;
}

// An absent key and a stored empty value both come back as "", so tests that use this to prove
// presence must store non-empty values.
std::string Value(FileStorageClient& c, const std::string& key) {
  Result<std::string> v = c.Get(Bg(), key);
  if (!v.ok()) throw std::runtime_error(v.error().Message());
  return *v;
}

// This is the length the file system reports, measured independently of the client's own
// GetDbSize.
int64_t FileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

TEST(FileStorageClientTest, OperationsAndPersistence) {
  TempDir dir;
  const std::string path = dir.Join("receiver_filelog_");
  auto c = MustOpen(path, TestConfig(dir.Path()));

  // Absent keys read empty; deleting one succeeds.
  EXPECT_EQ(Value(*c, "never"), "");
  EXPECT_TRUE(c->Delete(Bg(), "never").ok());

  // The explicit length 4 keeps the bytes after the embedded NUL; built from the pointer alone,
  // the string would end after "a". The value shows that neither a NUL nor a non-UTF-8 byte is cut
  // or changed.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(c->Set(Bg(), "bin", binary).ok());
  ASSERT_TRUE(c->Set(Bg(), "k", "1").ok());
  ASSERT_TRUE(c->Set(Bg(), "k", "2").ok());
  EXPECT_EQ(Value(*c, "bin"), binary);
  EXPECT_EQ(Value(*c, "k"), "2");

  // One batch, in order: the gets see the writes before them.
  std::vector<Operation> ops{GetOperation("k"),    SetOperation("k", "3"), GetOperation("k"),
                             DeleteOperation("k"), GetOperation("k"),      SetOperation("n", "x")};
  ops[4].value = "stale";  // a get of an absent key clears the value
  ASSERT_TRUE(c->Batch(Bg(), ops).ok());
  EXPECT_EQ(ops[0].value, "2");
  EXPECT_EQ(ops[2].value, "3");
  EXPECT_EQ(ops[4].value, "");

  // Everything is in the file after a reopen.
  ASSERT_TRUE(c->Close(Bg()).ok());
  // The right side runs before the assignment drops the old client, so this open succeeds only if
  // Close has already released the file lock.
  c = MustOpen(path, TestConfig(dir.Path()));
  EXPECT_EQ(Value(*c, "bin"), binary);
  EXPECT_EQ(Value(*c, "k"), "");
  EXPECT_EQ(Value(*c, "n"), "x");
  // The comparison is exact: read and write for the owner, nothing for group or others.
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(c->Close(Bg()).ok());
}

TEST(FileStorageClientTest, FailedBatchChangesNothing) {
  TempDir dir;
  auto c = MustOpen(dir.Join("f"), TestConfig(dir.Path()));
  ASSERT_TRUE(c->Set(Bg(), "b", "old").ok());
  Operation wrong = SetOperation("x", "y");
  // Only the type is altered; key and value stay valid, so the refusal can come from nothing but
  // the operation type.
  wrong.type = static_cast<storage::OpType>(7);
  struct Case {
    const char* name;
    Operation bad;
    std::string err;
  };
  // The key limit of 511 bytes is LMDB's default; 600 is clearly past it, and the message must
  // carry both numbers.
  const Case cases[] = {
      {"unknown type", wrong, "wrong operation type"},
      {"empty key", SetOperation("", "v"), "key required"},
      {"key over the limit", SetOperation(std::string(600, 'k'), "v"), "key too large: 600 bytes, at most 511"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The bad operation stands last, so two good writes have run before the failure. "a" is a new
    // key and "b" an overwrite, so the rollback has to remove one and restore the other.
    std::vector<Operation> ops{SetOperation("a", "1"), SetOperation("b", "2"), tc.bad};
    Error err = c->Batch(Bg(), ops);
    EXPECT_EQ(err.Message(), tc.err);
    EXPECT_EQ(Value(*c, "a"), "");
    EXPECT_EQ(Value(*c, "b"), "old");
  }
  // Here the error is matched by identity, which callers rely on, whereas the table above compares
  // texts.
  std::vector<Operation> only{wrong};
  EXPECT_TRUE(Is(c->Batch(Bg(), only), ErrWrongOperationType()));
}

TEST(FileStorageClientTest, MaxSizeRefusesWritesAndKeepsRunning) {
  TempDir dir;
  Config cfg = TestConfig(dir.Path());
  cfg.max_size = 256 * 1024;
  const std::string path = dir.Join("bounded");
  auto c = MustOpen(path, cfg);
  const std::string value(2000, 'v');
  // Counts accepted writes. The break skips the increment, so afterwards keys 0 to stored - 1
  // exist and "key" plus stored is the refused one. 256 KiB holds at most 131 values of 2000
  // bytes, so 1000 attempts are ample to reach the bound.
  int stored = 0;
  Error err;
  for (; stored < 1000; ++stored) {
    err = c->Set(Bg(), "key" + std::to_string(stored), value);
    if (err) break;
  }
  ASSERT_TRUE(err) << "the bound was never reached";
  EXPECT_TRUE(Is(err, ErrOutOfSpace()));
  EXPECT_EQ(err.Message(), "the storage extension has run out of available space");
  EXPECT_GT(stored, 10);
  EXPECT_LE(FileSize(path), cfg.max_size);

  // A refused batch leaves nothing behind, earlier values are intact and
  // the store keeps answering.
  std::vector<Operation> ops{SetOperation("small", "s"), SetOperation("big", std::string(100000, 'b'))};
  // "small" is written first in the batch, so its absence afterwards proves that the failure of
  // "big" undid it.
  EXPECT_TRUE(Is(c->Batch(Bg(), ops), ErrOutOfSpace()));
  EXPECT_EQ(Value(*c, "small"), "");
  for (int i = 0; i < stored; ++i) ASSERT_EQ(Value(*c, "key" + std::to_string(i)), value) << i;

  // Freed room is used again.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Delete(Bg(), "key" + std::to_string(i)).ok());
  // The deletes are write transactions too and must succeed while the file is at its bound. They
  // give up 20 values of 2000 bytes, which leaves room for one more of the same size.
  EXPECT_TRUE(c->Set(Bg(), "again", value).ok());
  ASSERT_TRUE(c->Close(Bg()).ok());
  c = MustOpen(path, cfg);
  EXPECT_EQ(Value(*c, "again"), value);
  EXPECT_EQ(Value(*c, "key" + std::to_string(stored - 1)), value);
}

// A write the file system has no room for names the full file system,
// not the database's "Input/output error" of a write cut short: on a small
// tmpfs (mounting one needs root; skipped without) and, for the error
// numbers, on any folder.
TEST(FileStorageClientTest, FullFileSystemIsNamed) {
  TempDir dir;
  EXPECT_EQ(FullFileSystemText(dir.Path(), ENOSPC), "the file system holding " + dir.Path() + " is full");
  EXPECT_EQ(FullFileSystemText(dir.Path(), EACCES), "");
  struct statvfs st {};
  // EIO is read as a full disk only when less than 1 MiB is left. Asking for more than 64 MiB here
  // keeps the expectation stable even if other processes write meanwhile. The cast makes the
  // product of blocks and block size 64 bits wide.
  if (::statvfs(dir.Path().c_str(), &st) == 0 && uint64_t(st.f_bavail) * st.f_frsize > (64u << 20)) {
    EXPECT_EQ(FullFileSystemText(dir.Path(), EIO), "");  // an I/O error with room left stays one
  }

  const std::string mnt = dir.Join("small");
  std::filesystem::create_directory(mnt);
  // The skip leaves the test at this point, so the error number checks above have run even without
  // root.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(errno) << "); run as root";
  }
  // Destruction order matters: the client declared below goes first, then this unmounts, and only
  // then does the TempDir declared at the top go. A destructor also covers the early return of a
  // failed ASSERT. MNT_DETACH detaches the mount even if something still holds a file on it.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto c = MustOpen(mnt + "/receiver_filelog_", TestConfig(mnt));
  const std::string value(64 * 1024, 'v');
  Error err;
  // 64 values of 64 KiB are 4 MiB against a 1 MiB file system, so the write that fails comes
  // within about the first 16.
  for (int i = 0; i < 64 && !err; ++i) err = c->Set(Bg(), "key" + std::to_string(i), value);
  ASSERT_TRUE(err) << "1 MiB took 4 MiB of values";
  EXPECT_NE(err.Message().find("the file system holding " + mnt + " is full"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("Input/output error"), std::string::npos) << err.Message();
}

TEST(FileStorageClientTest, UnboundedFileGrowsPastItsFirstMap) {
  TempDir dir;
  const std::string path = dir.Join("grows");
  auto c = MustOpen(path, TestConfig(dir.Path()));
  const std::string value(64 * 1024, 'g');
  // The values alone fill 16 MiB by the 256th write, so the map has to grow in the middle of the
  // loop with the client open and data already stored. The number appended to each value makes a
  // mix-up between keys visible.
  for (int i = 0; i < 400; ++i) {  // 25 MiB, past the first 16 MiB map
    std::vector<Operation> ops{SetOperation("k" + std::to_string(i), value + std::to_string(i))};
    ASSERT_TRUE(c->Batch(Bg(), ops).ok()) << i;
  }
  EXPECT_GT(FileSize(path), 24 * kMiB);
  ASSERT_TRUE(c->Close(Bg()).ok());
  c = MustOpen(path, TestConfig(dir.Path()));
  EXPECT_EQ(Value(*c, "k0"), value + "0");
  EXPECT_EQ(Value(*c, "k399"), value + "399");
}

TEST(FileStorageClientTest, AfterClose) {
  TempDir dir;
  auto logs = std::make_shared<ObserverCore>();
  auto c = MustOpen(dir.Join("f"), TestConfig(dir.Path()), Logger(logs));
  ASSERT_TRUE(c->Set(Bg(), "a", "1").ok());
  ASSERT_TRUE(c->Close(Bg()).ok());
  // Close may be called again and still reports success.
  EXPECT_TRUE(c->Close(Bg()).ok());
  EXPECT_TRUE(Is(c->Get(Bg(), "a").error(), ErrDatabaseNotOpen()));
  EXPECT_TRUE(Is(c->Set(Bg(), "a", "2"), ErrDatabaseNotOpen()));
  EXPECT_TRUE(Is(c->Delete(Bg(), "a"), ErrDatabaseNotOpen()));
  Error walked = c->Walk(Bg(), [](std::string_view, std::string_view, std::vector<Operation>&) { return Error(); });
  EXPECT_EQ(walked.Message(), "storage is closed");
  EXPECT_EQ(c->ListKeys(Bg()).error().Message(), "storage is closed");
  // Compacting a closed client counts as success and only leaves a log entry, unlike the reads and
  // writes above, which return an error.
  EXPECT_TRUE(c->Compact(dir.Path(), std::chrono::seconds(1), 0).ok());
  EXPECT_EQ(logs->WithMessage("skipping compaction since database is already closed").size(), 1u);
  // The file is free for the next opener at once.
  Config cfg = TestConfig(dir.Path());
  cfg.timeout = std::chrono::milliseconds(1);
  // The closed client object still exists here, so with a timeout of 1 ms this open would fail if
  // Close had kept the lock.
  EXPECT_EQ(Value(*MustOpen(dir.Join("f"), cfg), "a"), "1");
}

TEST(FileStorageClientTest, Walk) {
  TempDir dir;
  auto c = MustOpen(dir.Join("f"), TestConfig(dir.Path()));
  const std::vector<std::string> keys{"k1", "k2", "k3", "k4", "k5"};
  // Written from k5 down to k1, so that insertion order and key order differ.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) ASSERT_TRUE(c->Set(Bg(), *it, "v" + *it).ok());
  // Listed in key order, whatever the order they were written in.
  ASSERT_TRUE(c->ListKeys(Bg()).ok());
  EXPECT_EQ(c->ListKeys(Bg()).value(), keys);
  // Every stored value starts with "v", so an empty read can only mean that the key is gone.
  auto remaining = [&] {
    std::vector<std::string> left;
    for (const auto& k : keys) {
      if (!Value(*c, k).empty()) left.push_back(k);
    }
    return left;
  };

  // A failing callback and a done context apply nothing.
  Error failed = c->Walk(Bg(), [](std::string_view k, std::string_view, std::vector<Operation>& ops) {
    ops.push_back(DeleteOperation(std::string(k)));
    return k == "k2" ? Error::New("callback failed") : Error();
  });
  EXPECT_EQ(failed.Message(), "callback failed");
  EXPECT_EQ(remaining(), keys);
  auto [cancelled, cancel] = Bg().WithCancel();
  cancel();
  int calls = 0;
  Error done = c->Walk(cancelled, [&](std::string_view, std::string_view, std::vector<Operation>&) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(done, cancelled.Err());
  // Zero calls means the context is checked before the first pair is visited, not only between
  // pairs.
  EXPECT_EQ(calls, 0);

  // Deletes of each visited key, stopping at the third: the third call's
  // operations count, the rest of the keys stay. Keys arrive in order.
  std::vector<std::string> seen;
  Error stopped = c->Walk(Bg(), [&](std::string_view k, std::string_view v, std::vector<Operation>& ops) {
    // The key is copied because the view passed to the callback must not be kept after the call
    // returns.
    seen.emplace_back(k);
    EXPECT_EQ(v, "v" + std::string(k));
    ops.push_back(DeleteOperation(std::string(k)));
    return k == "k3" ? ErrStopWalk() : Error();
  });
  // ErrStopWalk is a signal to the walk, not a failure, so the caller sees success.
  EXPECT_TRUE(stopped.ok()) << stopped.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"k4", "k5"}));
}

TEST(FileStorageClientTest, ReboundDecision) {
  const CompactionConfig defaults = DefaultConfig().compaction;
  struct Case {
    int64_t total;
    int64_t data;
    bool want;
  };
  // Both limits are inclusive. With the defaults, 100 MiB in total and 10 MiB of data is due; one
  // byte less in total, or one byte more of data, is not. The last row shows that a file without
  // any data qualifies as well.
  const Case cases[] = {
      {100 * kMiB, 10 * kMiB, true},
      {100 * kMiB - 1, 10 * kMiB, false},
      {100 * kMiB, 10 * kMiB + 1, false},
      {500 * kMiB, 0, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ReboundDue(defaults, tc.total, tc.data), tc.want) << tc.total << " " << tc.data;
  }
}

// Fills a file with large values and deletes all but a few.
void FillAndThin(FileStorageClient& c, int n, std::map<std::string, std::string>& kept) {
  // The size makes n predictable: 200 values fill 6.25 MiB. A failed ASSERT in here returns only
  // from this helper, and the calling test carries on.
  const std::string value(32 * 1024, 'f');
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(c.Set(Bg(), "fill" + std::to_string(i), value).ok());
  }
  for (int i = 0; i < n; ++i) {
    // Keeps each multiple of 50: for n = 200 these are fill0, fill50, fill100 and fill150, or 128
    // KiB of live values. The survivors go into kept so that the caller can verify them after a
    // compaction.
    if (i % 50 == 0) {
      kept["fill" + std::to_string(i)] = value;
      continue;
    }
    ASSERT_TRUE(c.Delete(Bg(), "fill" + std::to_string(i)).ok());
  }
}

TEST(FileStorageClientTest, CompactShrinksTheFileAndKeepsTheData) {
  TempDir dir;
  auto logs = std::make_shared<ObserverCore>();
  const std::string path = dir.Join("f");
  auto c = MustOpen(path, TestConfig(dir.Path()), Logger(logs));
  std::map<std::string, std::string> kept;
  FillAndThin(*c, 200, kept);
  Result<FileStorageClient::DbSize> before = c->GetDbSize();
  ASSERT_TRUE(before.ok());
  // Deleting frees pages inside the file without shortening it, so total still covers all 200
  // values while data falls to the few kept ones plus the database's own pages.
  EXPECT_GE(before->total, 200 * 32 * 1024);
  EXPECT_LT(before->data, before->total / 4);

  // A compaction directory that does not exist: the error, the file untouched.
  Error missing = c->Compact(dir.Join("missing"), std::chrono::seconds(1), 0);
  EXPECT_TRUE(missing);
  EXPECT_EQ(As<PathError>(missing)->Errno(), ENOENT);
  // The failed attempt must leave the client open and reading from the original file.
  EXPECT_EQ(Value(*c, "fill0"), kept["fill0"]);

  ASSERT_TRUE(c->Compact(dir.Path(), std::chrono::seconds(1), 65536).ok());
  Result<FileStorageClient::DbSize> after = c->GetDbSize();
  ASSERT_TRUE(after.ok());
  EXPECT_LT(after->total, before->total / 4);
  // A packed copy contains no free pages, so the two sizes coincide.
  EXPECT_EQ(after->data, after->total);
  EXPECT_LT(FileSize(path), before->total / 4);
  for (const auto& [k, v] : kept) EXPECT_EQ(Value(*c, k), v);
  EXPECT_EQ(Value(*c, "fill1"), "");
  // Shows that the reopened database accepts writes; the reopen at the end then proves that they
  // went to the live path and not to a replaced file.
  ASSERT_TRUE(c->Set(Bg(), "after", "compaction").ok());
  auto finished = logs->WithMessage("finished compaction");
  ASSERT_EQ(finished.size(), 1u);
  // The field named "directory" holds the path of the live file, not the folder of the temporary
  // copy.
  EXPECT_EQ(finished[0].Find("directory")->AsString(), path);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    // rfind with position 0 is a prefix test: it returns 0 only for names that begin with
    // "tempdb".
    EXPECT_NE(e.path().filename().string().rfind("tempdb", 0), 0u) << e.path();
  }
  ASSERT_TRUE(c->Close(Bg()).ok());
  c = MustOpen(path, TestConfig(dir.Path()));
  EXPECT_EQ(Value(*c, "after"), "compaction");
}

TEST(FileStorageClientTest, BackgroundCompactionWhileWriting) {
  TempDir dir;
  auto logs = std::make_shared<ObserverCore>();
  Config cfg = TestConfig(dir.Path());
  cfg.compaction.on_rebound = true;
  // Chosen to fit FillAndThin with 200 values: the file reaches 6.25 MiB, above the 4 MiB needed,
  // and thinning brings the data well under the 2 MiB trigger. The short check interval lets the
  // task notice this quickly.
  cfg.compaction.rebound_needed_threshold_mib = 4;
  cfg.compaction.rebound_trigger_threshold_mib = 2;
  cfg.compaction.check_interval = std::chrono::milliseconds(20);
  const std::string path = dir.Join("f");
  auto c = MustOpen(path, cfg, Logger(logs));
  std::map<std::string, std::string> kept;
  FillAndThin(*c, 200, kept);

  // Writers keep going while the background task compacts: every write
  // that succeeded is in the compacted file.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Sized up front because atomics can be neither copied nor moved, which growing a vector would
  // require. Each writer touches only its own slot here and in failures; the strings need no lock
  // since they are read after the joins.
  std::vector<std::atomic<int>> written(3);
  std::vector<std::string> failures(3);
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        Error err = c->Set(Bg(), "w" + std::to_string(w) + "_" + std::to_string(i), std::to_string(i));
        if (!err.ok()) {
          failures[w] = err.Message();
          return;
        }
        // Published after the write succeeded, so a count of n promises that keys 0 to n - 1 are
        // stored. The final loop relies on this.
        written[w] = i + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // keeps the live data small
      }
    });
  }
  // On a busy machine the compaction may finish before a writer first runs:
  // wait for both, so every writer has written something.
  auto all_wrote = [&] {
    for (auto& n : written) {
      if (n.load() == 0) return false;
    }
    return true;
  };
  // Bounds the wait, so that a compaction that never happens ends in a failed check below instead
  // of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((logs->WithMessage("finished compaction").empty() || !all_wrote()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  // All writers are joined before the first ASSERT that follows. An early return with a running
  // thread still in the vector would end the process through std::terminate.
  for (auto& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  ASSERT_FALSE(logs->WithMessage("finished compaction").empty());
  EXPECT_FALSE(logs->WithMessage("shouldCompact returns true").empty());
  // The fill took the file past 6 MiB and deletes do not shorten it, so a length under 4 MiB shows
  // that the compacted copy is the live file.
  EXPECT_LT(FileSize(path), 4 * kMiB);
  for (int w = 0; w < 3; ++w) {
    ASSERT_GT(written[w].load(), 0);
    for (int i = 0; i < written[w].load(); ++i) {
      ASSERT_EQ(Value(*c, "w" + std::to_string(w) + "_" + std::to_string(i)), std::to_string(i)) << w << " " << i;
    }
  }
  for (const auto& [k, v] : kept) EXPECT_EQ(Value(*c, k), v);
  // Close stops the task and waits for it.
  ASSERT_TRUE(c->Close(Bg()).ok());
  // The message is already there when Close returns, which shows that the task ended before Close
  // did.
  EXPECT_EQ(logs->WithMessage("shutting down compaction loop").size(), 1u);
  EXPECT_TRUE(logs->WithMessage("compaction failure").empty());
}

// Two directories on different file systems, when the machine has them.
bool CrossDevice(const std::string& a, const std::string& b) {
  // Compares device numbers, since the paths alone do not tell whether a rename between them can
  // work. A folder that cannot be examined counts as not usable and leads to a skip.
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(FileStorageClientTest, MoveAcrossFileSystems) {
  TempDir dir;
  // A plain rename failure is returned.
  Error err = MoveFileWithFallback(dir.Join("absent"), dir.Join("dst"));
  EXPECT_EQ(err.Message(), "rename " + dir.Join("absent") + " " + dir.Join("dst") + ": No such file or directory");
  if (!std::filesystem::is_directory("/dev/shm") || !CrossDevice("/dev/shm", dir.Path())) {
    GTEST_SKIP() << "no second file system next to " << dir.Path();
  }
  TempDir other("filestorage", "/dev/shm");
  testing::WriteFile(other.Join("src"), "new content");
  testing::WriteFile(dir.Join("dst"), "old");
  ASSERT_TRUE(MoveFileWithFallback(other.Join("src"), dir.Join("dst")).ok());
  EXPECT_EQ(testing::ReadFile(dir.Join("dst")), "new content");
  EXPECT_FALSE(std::filesystem::exists(other.Join("src")));
  // "dst.moving" is the neighbour into which the data is copied before the final rename; none may
  // remain after success.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("dst.moving")));

  // Compaction through a temporary file on the other file system.
  Config cfg = TestConfig(dir.Path());
  auto c = MustOpen(dir.Join("f"), cfg);
  std::map<std::string, std::string> kept;
  FillAndThin(*c, 100, kept);
  // The temporary copy is made in /dev/shm while the live file is in the other folder, so the
  // final move has to take the copying path. The folder must be empty afterwards, because the
  // source is removed once the data has arrived.
  ASSERT_TRUE(c->Compact(other.Path(), std::chrono::seconds(1), 0).ok());
  for (const auto& [k, v] : kept) EXPECT_EQ(Value(*c, k), v);
  EXPECT_TRUE(std::filesystem::is_empty(other.Path()));
}

// In a child process whose file size limit stops the file from growing:
// writes fail with a clear error, stored data stays readable, and writes
// succeed again once the limit is lifted. The child reports one line per
// observation.
std::string DiskFullChild(const std::string& dir) {
  // Results are collected as text because a failed GoogleTest check in the child would not be
  // counted by the parent. An early return hands back what was gathered so far, which tells how
  // far the child got.
  std::string out;
  Config cfg = TestConfig(dir);
  const std::string path = dir + "/full";
  Result<std::shared_ptr<FileStorageClient>> opened = FileStorageClient::New(Logger(), path, cfg);
  if (!opened.ok()) return "open: " + opened.error().Message();
  auto c = *opened;
  const std::string value(1000, 'b');
  for (int i = 0; i < 20; ++i) {
    if (c->Set(Bg(), "before" + std::to_string(i), value)) return "setup failed";
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  rlimit small = lim;
  // Only the soft limit is lowered; an unprivileged process may raise it again up to the unchanged
  // hard limit. 512 KiB has room for about 32 values of 16000 bytes, so the loop of 1000 is
  // certain to hit it.
  small.rlim_cur = 512 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Error refused;
  int i = 0;
  for (; i < 1000 && !refused; ++i) refused = c->Set(Bg(), "fill" + std::to_string(i), std::string(16000, 'f'));
  out += "refused:" + std::string(refused ? "yes" : "no") + "\n";
  out += "mentions file:" + std::string(refused.Message().find(path) != std::string::npos ? "yes" : "no") + "\n";
  // The loop increments i once more after the failing write: if fill30 is refused, i is 31 when
  // the loop ends, hence the minus one.
  const std::string refused_key = "fill" + std::to_string(i - 1);
  bool intact = true;
  // Reads are made while the limit is still in force, so a failed write must not have left the
  // client unusable for reading.
  for (int k = 0; k < 20; ++k) intact = intact && Value(*c, "before" + std::to_string(k)) == value;
  out += "intact:" + std::string(intact ? "yes" : "no") + "\n";
  out += "refused key absent:" + std::string(Value(*c, refused_key).empty() ? "yes" : "no") + "\n";
  ::setrlimit(RLIMIT_FSIZE, &lim);
  out += "write after:" + std::string(c->Set(Bg(), "after", "space") ? "failed" : "ok") + "\n";
  if (c->Close(Bg())) return out + "close failed";
  Result<std::shared_ptr<FileStorageClient>> again = FileStorageClient::New(Logger(), path, cfg);
  if (!again.ok()) return out + "reopen: " + again.error().Message();
  intact = Value(**again, "after") == "space";
  for (int k = 0; k < 20; ++k) intact = intact && Value(**again, "before" + std::to_string(k)) == value;
  out += "reopened intact:" + std::string(intact ? "yes" : "no") + "\n";
  return out;
}

TEST(FileStorageClientTest, DiskFullRefusesWritesAndRecovers) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The file size limit applies to a whole process, so it is set in a child and cannot disturb the
  // other tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // SIGXFSZ would by default kill a process that writes past its limit. Ignored, it lets the write
  // fail with an error that the client can report.
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    std::string report;
    try {
      report = DiskFullChild(dir.Path());
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    // The report is a few short lines, well within what a pipe can buffer. The child then leaves
    // through _exit, which runs no destructors, so the TempDir is removed by the parent alone.
    ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[1024];
  // Reading ends when the last write end is closed, which is why the parent closes its own copy
  // first. Draining the pipe before waitpid also means the child can never be stuck writing while
  // the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(
      report,
      "refused:yes\nmentions file:yes\nintact:yes\nrefused key absent:yes\nwrite after:ok\nreopened intact:yes\n");
}

}  // namespace
}  // namespace quarnel::filestorage
