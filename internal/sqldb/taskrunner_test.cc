/*
 * Measures the runner from inside its tasks: RunRound's tasks count themselves and record their
 * thread ids, and the tests compare the resulting Round with the worker limit and with Workers().
 * Overlap depends on timing, so concurrency and thread counts are checked only as upper bounds,
 * while the done and worker counts are exact.
 */
#include "internal/sqldb/taskrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace quarnel::sqldb {
namespace {

// Runs n tasks that overlap a moment each; gives how many ran, the most
// that ran at once and the threads they ran on.
struct Round {
  int done = 0;
  int most = 0;
  size_t threads = 0;
};
Round RunRound(TaskRunner& runner, int n) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.emplace_back([&] {
      const int now = ++running;
      // Raises most to now unless it is already as high. A failed exchange reloads seen: with now
      // 2 and seen 1, another task storing 3 first ends the loop without lowering it.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      --running;
      ++done;
    });
  }
  runner.Run(std::move(tasks));
  return Round{done.load(), most.load(), ids.size()};
}

TEST(TaskRunnerTest, EveryTaskRunsBeforeRunReturnsOnTheCallerAndAtMostItsWorkers) {
  TaskRunner runner("test-tasks", 2);
  for (int round = 0; round < 3; ++round) {
    const Round r = RunRound(runner, 9);
    EXPECT_EQ(r.done, 9);
    // Two workers plus the caller make 3.
    EXPECT_LE(r.most, 3);
    EXPECT_LE(r.threads, 3u);
    EXPECT_EQ(runner.Workers(), 2) << "round " << round;  // started once, kept
  }
}

TEST(TaskRunnerTest, StartsNoMoreWorkersThanTheTasksBeyondTheCallersOwn) {
  TaskRunner runner("test-tasks", 3);
  EXPECT_EQ(RunRound(runner, 1).done, 1);
  EXPECT_EQ(runner.Workers(), 0);
  EXPECT_EQ(RunRound(runner, 2).done, 2);
  EXPECT_EQ(runner.Workers(), 1);
  // The wanted count is min(3, 0 - 1) = -1, so no worker is started.
  EXPECT_EQ(RunRound(runner, 0).done, 0);
}

TEST(TaskRunnerTest, RunsFromSeveralThreadsShareTheWorkers) {
  TaskRunner runner("test-tasks", 1);
  Round a;
  Round b;
  {
    // Both threads join at the end of the block, before a and b are read.
    std::jthread one([&] { a = RunRound(runner, 6); });
    std::jthread two([&] { b = RunRound(runner, 6); });
  }
  EXPECT_EQ(a.done, 6);
  EXPECT_EQ(b.done, 6);
  EXPECT_EQ(runner.Workers(), 1);
}

}  // namespace
}  // namespace quarnel::sqldb
