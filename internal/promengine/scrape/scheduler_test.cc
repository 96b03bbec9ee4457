#include "internal/promengine/scrape/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quarnel::promengine::scrape {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts its runs and how many tasks of its kind run at once.
struct CountingTask final : Scheduler::Task {
  CountingTask(std::atomic<int>& running, std::atomic<int>& most, std::chrono::milliseconds work,
               std::chrono::milliseconds every)
      : running_(running), most_(most), work_(work), every_(every) {}
  std::optional<Scheduler::TimePoint> RunOnce() override {
    if (inside.exchange(true)) overlapped = true;
    const int now = ++running_;
    for (int m = most_.load(); now > m && !most_.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(work_);
    ++runs;
    --running_;
    inside = false;
    return Clock::now() + every_;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int>& running_;
  std::atomic<int>& most_;
  std::chrono::milliseconds work_, every_;
};

// More tasks than workers: every task runs again and again, never beside
// itself, and no more of them at once than the workers allowed.
TEST(SchedulerTest, TasksShareBoundedWorkers) {
  std::atomic<int> running{0}, most{0};
  Scheduler s({.max_workers = 4});
  std::vector<std::unique_ptr<CountingTask>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(std::make_unique<CountingTask>(running, most, 10ms, 30ms));
  for (auto& t : tasks) ASSERT_FALSE(s.Add(t.get(), Clock::now()));
  std::this_thread::sleep_for(600ms);
  for (auto& t : tasks) s.Remove(t.get());
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(s.Workers(), 4u);
  for (auto& t : tasks) {
    EXPECT_GE(t->runs.load(), 3);
    EXPECT_FALSE(t->overlapped.load());
  }
}

// Remove waits for the run under way; the task does not run again. A task
// whose time has not come yet is removed before it ever runs.
TEST(SchedulerTest, RemoveWaitsForTheRunUnderWay) {
  std::atomic<int> running{0}, most{0};
  Scheduler s({});
  CountingTask slow(running, most, 200ms, 0ms);
  CountingTask later(running, most, 0ms, 0ms);
  ASSERT_FALSE(s.Add(&slow, Clock::now()));
  ASSERT_FALSE(s.Add(&later, Clock::now() + 10s));
  while (!slow.inside.load()) std::this_thread::sleep_for(1ms);
  s.Remove(&slow);
  EXPECT_FALSE(slow.inside.load());
  const int runs = slow.runs.load();
  s.Remove(&later);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slow.runs.load(), runs);
  EXPECT_EQ(later.runs.load(), 0);
}

// Each run asks to run again in an hour; the test wakes it. A run may
// wait on a latch first, so that a wake can come while it runs.
struct SleepyTask final : Scheduler::Task {
  std::optional<Scheduler::TimePoint> RunOnce() override {
    inside = true;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    inside = false;
    ++runs;
    return Clock::now() + 1h;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> hold{false};
};

template <class Cond>
bool Within(std::chrono::milliseconds limit, Cond cond) {
  const auto end = Clock::now() + limit;
  while (!cond() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  return cond();
}

// A waiting task woken runs at once, not at the time it asked for; a wake
// that comes while it runs makes it run again right after (none is lost);
// a task removed, or never added, is not run by a wake.
TEST(SchedulerTest, WakeRunsAWaitingTaskAtOnce) {
  Scheduler s({.max_workers = 1});
  SleepyTask task;
  ASSERT_FALSE(s.Add(&task, Clock::now()));
  ASSERT_TRUE(Within(5s, [&] { return task.runs.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task.runs.load(), 1);  // it waits for its hour
  s.Wake(&task);
  EXPECT_TRUE(Within(5s, [&] { return task.runs.load() == 2; }));

  task.hold = true;
  s.Wake(&task);
  ASSERT_TRUE(Within(5s, [&] { return task.inside.load(); }));
  s.Wake(&task);  // while it runs
  task.hold = false;
  EXPECT_TRUE(Within(5s, [&] { return task.runs.load() == 4; })) << task.runs.load() << " runs";

  s.Remove(&task);
  SleepyTask never;
  s.Wake(&task);
  s.Wake(&never);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(task.runs.load(), 4);
  EXPECT_EQ(never.runs.load(), 0);
}

}  // namespace
}  // namespace quarnel::promengine::scrape
