// Runs the scrape loops of many targets on a few threads: one timer thread
// keeps every task's next run and hands the due ones to a pool of workers,
// at most max_workers of them, started as the work first needs them.
//
//   auto s = std::make_shared<Scheduler>(Scheduler::Options{.logger = log});
//   if (Error err = s->Add(&task, std::chrono::steady_clock::now())) ...;
//   ...
//   s->Remove(&task);  // waits for a run under way
//
// A task runs on one worker at a time; its run returns when it wants to run
// next. A run holds its worker until it returns, so that the workers bound
// how many runs (scrapes) are under way at once; a task that waits for
// something else returns instead, and is woken (Wake) when it comes.
//
// A thread that cannot be made is an error, not a crash: Start and Add fail
// with "cannot start scrape thread: <reason>" while the timer or the first
// worker cannot start; a further worker that cannot start is logged (a
// warning, again only after one could start) and tried again when the work
// needs it next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::promengine::scrape {

// The scrape workers of one manager, at most: enough for scrapes that wait
// on slow targets, few enough that thousands of targets cost tens of
// threads.
inline constexpr size_t kDefaultScrapeWorkers = 32;

class Scheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  class Task {
   public:
    virtual ~Task() = default;
    // One run; returns when to run next, or nullopt when the task is done.
    virtual std::optional<TimePoint> RunOnce() = 0;
  };

  // Starts a thread running fn; throws std::system_error when none can be
  // made (as std::jthread's constructor does).
  using ThreadStarter = std::function<std::jthread(std::function<void()> fn)>;

  struct Options {
    size_t max_workers = kDefaultScrapeWorkers;  // 0 counts as 1
    Logger logger{};
    ThreadStarter start_thread{};  // a plain std::jthread when unset
  };

  explicit Scheduler(Options opts);
  // Ends every thread after the runs under way; tasks still added do not
  // run again.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the timer and the first worker unless they run.
  Error Start();
  // Runs task at `at` (at once when past), then whenever its runs ask.
  // A task added again before it ended keeps its schedule.
  Error Add(Task* task, TimePoint at);
  // The task does not run again; with wait, also waits for a run under way
  // (never call so from the task's own run).
  void Remove(Task* task, bool wait = true);
  // Runs a waiting task at once instead of at the time its last run asked
  // for; a task under way runs again at once after this run. Nothing for a
  // task not added or already due.
  void Wake(Task* task);

  // The workers started so far.
  size_t Workers() const;

 private:
  enum class State { kTimed, kReady, kRunning };
  struct Entry {
    State state = State::kTimed;
    TimePoint at{};
    bool removed = false;  // while running: ends after this run
    bool woken = false;    // while running: runs again at once
  };

  Error StartLocked();
  // Starts one more worker; false (logged) when it cannot be made.
  bool AddWorkerLocked();
  Error StartThreadLocked(std::function<void()> fn);
  void TimerLoop();
  void WorkerLoop();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::unordered_map<Task*, Entry> entries_;
  std::set<std::pair<TimePoint, Task*>> timers_;
  std::deque<Task*> ready_;
  std::vector<std::jthread> threads_;
  bool timer_running_ = false;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool warned_ = false;  // a worker that could not start was logged
  bool stopping_ = false;
};

}  // namespace quarnel::promengine::scrape
