// The persistent queue on the file storage client, in child processes that
// are killed at random moments or run out of disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/queuebatch/persistent_queue.h"
#include "extension/storage/filestorage/client.h"
#include "extension/storage/filestorage/testing_host.h"
#include "extension/storage/filestorage/testing_util.h"

namespace quarnel::queuebatch {
namespace {

using exporterhelper::NewLogsRequest;
using exporterhelper::SizerType;

using Host = filestorage::testing::StorageHost;

std::shared_ptr<PersistentQueue> Open(const std::string& dir, int64_t cap) {
  QueueSettings set{.sizer_type = SizerType::Requests(),
                    .capacity = cap,
                    .block_on_overflow = true,
                    .signal = "logs",
                    .storage_id = component::MustNewID("file_storage"),
                    .encoding = exporterhelper::LogsEncoding(),
                    .id = component::MustNewID("otlp"),
                    .telemetry = {}};
  auto q = std::make_shared<PersistentQueue>(set);
  if (Error err = q->Start(Context::Background(), std::make_shared<Host>(dir))) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    ::_exit(3);
  }
  return q;
}

tlog::Logs Numbered(int64_t seq) {
  tlog::Logs logs = tlog::NewLogs();
  logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetStr(
      std::to_string(seq));
  return logs;
}

int64_t NumberOf(const RequestPtr& req) {
  const auto& logs = dynamic_cast<const exporterhelper::LogsRequest&>(*req).Batch();
  return std::stoll(std::string(logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Str()));
}

// One line per number; a line is written whole by one write(2) on an
// O_APPEND file, so a kill leaves no torn line.
void AppendLine(int fd, int64_t seq) {
  const std::string line = std::to_string(seq) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

std::vector<int64_t> ReadNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<int64_t> out;
  for (int64_t v = 0; in >> v;) out.push_back(v);
  return out;
}

// Consumers export to a sink that fails half the time; a failed export is
// tried again (as the retry stage would) until it succeeds, and only then
// is the request completed. With `produce`, numbers from `first` are offered
// without end and each accepted one is recorded, and the second consumer
// completes what it took in groups of 1 to 8, as a sent batch does (one
// storage batch removes them all); without, the child drains the queue and
// exits.
[[noreturn]] void Child(const std::string& dir, int64_t first, bool produce) {
  const int accepted = ::open((dir + "/accepted").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int delivered = ::open((dir + "/delivered").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto q = Open(dir, 50);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([q, delivered, c, produce] {
      std::mt19937 rng(static_cast<unsigned>(::getpid() * 2 + c));
      std::vector<ReadableQueue::Item> held;
      size_t group = 1;
      while (auto item = q->Read(Context::Background())) {
        while (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // failed attempt
        AppendLine(delivered, NumberOf(item->req));
        held.push_back(std::move(*item));
        if (held.size() < group) continue;
        {
          DoneGroup g;
          for (auto& h : held) h.done->OnDone({});
        }
        held.clear();
        group = produce && c == 1 ? 1 + rng() % 8 : 1;
      }
    });
  }
  if (produce) {
    for (int64_t seq = first;; ++seq) {
      if (q->Offer(Context::Background(), NewLogsRequest(Numbered(seq)))) continue;
      AppendLine(accepted, seq);
    }
  }
  while (q->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)q->Shutdown(Context::Background());
  for (auto& t : consumers) t.join();
  ::_exit(0);
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PersistentQueueCrashTest, NothingAcceptedIsLostAcrossKills) {
  filestorage::testing::TempDir dir;
  const char* env = std::getenv("QUARNEL_CRASH_CYCLES");
  const int cycles = env != nullptr ? std::atoi(env) : 20;
  std::mt19937 rng(std::random_device{}());
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Child(dir.Path(), int64_t{cycle} * 10'000'000, true);
    // Every other kill comes only after the child has accepted something
    // (a slow start on a loaded machine or under a sanitizer could otherwise
    // outlast every delay); the others may land in its start-up.
    if (cycle % 2 == 0) {
      const auto size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir.Join("accepted"), ec);
        return ec ? uintmax_t{0} : n;
      };
      const uintmax_t before = size();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(WaitExit(pid), 128 + SIGKILL) << "cycle " << cycle;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) Child(dir.Path(), 0, false);
  ASSERT_EQ(WaitExit(pid), 0);

  const std::vector<int64_t> accepted = ReadNumbers(dir.Join("accepted"));
  const std::vector<int64_t> delivered = ReadNumbers(dir.Join("delivered"));
  std::map<int64_t, int> times;
  for (int64_t d : delivered) ++times[d];
  int64_t lost = 0;
  for (int64_t a : accepted) lost += times.count(a) == 0 ? 1 : 0;
  int64_t duplicated = 0;
  for (const auto& [seq, n] : times) duplicated += n > 1 ? 1 : 0;
  ASSERT_GT(accepted.size(), 0u);
  EXPECT_EQ(lost, 0);
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  RecordProperty("delivered", static_cast<int>(times.size()));
  RecordProperty("duplicated", static_cast<int>(duplicated));
  std::printf("cycles %d: accepted %zu, delivered %zu distinct (%zu deliveries), duplicated %lld, lost %lld\n", cycles,
              accepted.size(), times.size(), delivered.size(), static_cast<long long>(duplicated),
              static_cast<long long>(lost));
}

// The queue's metadata record overwritten with bytes that cannot be read at
// all: the next run rebuilds it from the keys stored in the file and hands
// out every stored request, in flight ones included, in index order; a new
// offer goes after them and nothing is written over them. More requests than
// are moved back in one storage batch.
TEST(PersistentQueueCrashTest, UnreadableMetadataRecordOnTheFile) {
  filestorage::testing::TempDir dir;
  constexpr int64_t kStored = 300;
  auto q = Open(dir.Path(), 1000);
  for (int64_t seq = 0; seq < kStored; ++seq)
    ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(Numbered(seq))).ok());
  auto a = q->Read(Context::Background());
  auto b = q->Read(Context::Background());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
  a->done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  b->done->OnDone(exporterhelper::NewShutdownErr(Error::New("stopping")));
  q.reset();
  {
    filestorage::Config cfg = filestorage::DefaultConfig();
    cfg.directory = dir.Path();
    cfg.compaction.directory = dir.Path();
    auto c = filestorage::FileStorageClient::New(Logger(), dir.Join("queue_logs"), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE((*c)->Set(Context::Background(), "qmv0", std::string("\xFF\x07\x00", 3)).ok());
    ASSERT_TRUE((*c)->Close(Context::Background()).ok());
  }

  q = Open(dir.Path(), 1000);
  EXPECT_EQ(q->Size(), kStored);
  ASSERT_TRUE(q->Offer(Context::Background(), NewLogsRequest(Numbered(kStored))).ok());
  for (int64_t want = 0; want <= kStored; ++want) {
    auto item = q->Read(Context::Background());
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(NumberOf(item->req), want);
    item->done->OnDone({});
  }
  EXPECT_EQ(q->Size(), 0);
  ASSERT_TRUE(q->Shutdown(Context::Background()).ok());
}

// In a child whose files may not grow past 512 KiB: offers are refused with
// the storage's error and the queue keeps running; once requests have been
// exported their room is used again; a reopen finds every stored request
// intact. The child reports through its exit code.
TEST(PersistentQueueCrashTest, FullDiskRefusesOffersAndRecovers) {
  filestorage::testing::TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    rlimit small = lim;
    small.rlim_cur = 512 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto q = Open(dir.Path(), 100000);
    const std::string big(8000, 'x');
    auto request = [&](int64_t seq) {
      tlog::Logs logs = Numbered(seq);
      logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes().PutStr("pad", big);
      return NewLogsRequest(logs);
    };
    Error refused;
    int64_t stored = 0;
    for (; stored < 1000; ++stored) {
      refused = q->Offer(Context::Background(), request(stored));
      if (refused) break;
    }
    if (!refused || stored == 0) ::_exit(10);
    if (refused.Message().find("queue_logs") == std::string::npos &&
        refused.Message().find("space") == std::string::npos) {
      std::fprintf(stderr, "unclear error: %s\n", refused.Message().c_str());
      ::_exit(11);
    }
    // Export five: their room is reused.
    for (int i = 0; i < 5; ++i) {
      auto item = q->Read(Context::Background());
      if (!item || NumberOf(item->req) != i) ::_exit(12);
      item->done->OnDone({});
    }
    if (Error err = q->Offer(Context::Background(), request(stored))) {
      std::fprintf(stderr, "after room came back: %s\n", err.Message().c_str());
      ::_exit(13);
    }
    (void)q->Shutdown(Context::Background());
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // A new run on the same file reads back every request still stored.
    auto again = Open(dir.Path(), 100000);
    for (int64_t want = 5; want <= stored; ++want) {
      auto item = again->Read(Context::Background());
      if (!item || NumberOf(item->req) != want) ::_exit(14);
      item->done->OnDone({});
    }
    if (again->Size() != 0) ::_exit(15);
    (void)again->Shutdown(Context::Background());
    ::_exit(0);
  }
  EXPECT_EQ(WaitExit(pid), 0);
}

}  // namespace
}  // namespace quarnel::queuebatch
