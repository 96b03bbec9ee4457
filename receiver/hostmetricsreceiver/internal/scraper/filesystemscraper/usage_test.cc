/*
 * Drives BoundedUsage with a fake read that blocks on chosen paths, so a hung mount is reproduced
 * without having one. The first test follows a path from timeout through refusal to recovery after
 * release; the second shows that a sooner context deadline wins. Both release the fake before they
 * end, since a blocked read occupies a helper thread until then.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarnel::filesystemscraper {
namespace {

// A statfs that blocks on the paths under "/hung" until released.
struct BlockingStatfs {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Counted on entry, before the wait, so a read that is still blocked shows here but not in
  // returned.
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};

  Result<hoststats::FsUsage> operator()(const std::string& path) {
    ++calls;
    if (path.starts_with("/hung")) {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is tested before sleeping, so once released is set, later reads of hung
      // paths pass straight through.
      cv.wait(lock, [this] { return released; });
    }
    ++returned;
    if (path == "/gone") return Error::New("statfs /gone: No such file or directory");
    return hoststats::FsUsage{.total = 100, .free = 50, .used = 30};
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(BoundedUsage, AHungMountTimesOutAndHoldsOneThread) {
  auto fake = std::make_shared<BlockingStatfs>();
  BoundedUsage usage([fake](const std::string& p) { return (*fake)(p); }, std::chrono::milliseconds(50));

  Result<hoststats::FsUsage> ok = usage.Get(Context::Background(), "/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->used, 30u);
  Result<hoststats::FsUsage> gone = usage.Get(Context::Background(), "/gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "statfs /gone: No such file or directory");

  Result<hoststats::FsUsage> hung = usage.Get(Context::Background(), "/hung/nfs");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().Message(), "timed out reading usage at /hung/nfs");
  EXPECT_EQ(usage.Blocked(), 1u);
  // Later scrapes neither wait nor start another read of the hung path;
  // other paths are still read.
  const int calls = fake->calls;
  hung = usage.Get(Context::Background(), "/hung/nfs");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().Message(), "usage at /hung/nfs is still blocked in an earlier read");
  // Still 3, one each for /, /gone and /hung/nfs: the refused call did not reach the fake.
  EXPECT_EQ(fake->calls, calls);
  EXPECT_TRUE(usage.Get(Context::Background(), "/boot").ok());

  // Once the mount answers, its path is read again.
  fake->Release();
  while (usage.Blocked() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(usage.Get(Context::Background(), "/hung/nfs").ok());
}

TEST(BoundedUsage, TheContextDeadlineShortensTheWait) {
  auto fake = std::make_shared<BlockingStatfs>();
  // With an hour as the configured limit, only the 20 ms context deadline can end this wait within
  // the test.
  BoundedUsage usage([fake](const std::string& p) { return (*fake)(p); }, std::chrono::hours(1));
  auto [ctx, cancel] = Context::Background().WithDeadline(Context::Clock::now() + std::chrono::milliseconds(20));
  Result<hoststats::FsUsage> hung = usage.Get(ctx, "/hung");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().Message(), "timed out reading usage at /hung");
  cancel();
  fake->Release();
  while (fake->returned == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace quarnel::filesystemscraper
