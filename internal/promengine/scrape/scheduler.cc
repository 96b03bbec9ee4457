/*
 * Moves each task through three states: timed in timers_, due in ready_, and running on a worker.
 * The timer thread shifts due tasks from the set to the queue and adds workers when the queue
 * outgrows the idle ones. A worker takes the front task, runs it without the lock and files it in
 * the set again under the time the run returned. mu_ guards all of this state, and entries_ tells
 * Remove and Wake which container holds a task.
 */
#include "internal/promengine/scrape/scheduler.h"

#include <algorithm>
#include <system_error>

#include "internal/base/thread.h"

namespace quarnel::promengine::scrape {

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)) {
  if (opts_.max_workers == 0) opts_.max_workers = 1;
  if (!opts_.start_thread) {
    opts_.start_thread = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
  }
}

Scheduler::~Scheduler() {
  // The threads are taken out under the lock but joined without it, since each loop needs mu_ to
  // see stopping_ and return.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  timer_cv_.notify_all();
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

// The new thread's loop blocks on mu_ until the caller lets go, so the counts the caller sets
// afterwards are in place before the loop reads them.
Error Scheduler::StartThreadLocked(std::function<void()> fn) {
  try {
    std::jthread t = opts_.start_thread(std::move(fn));
    threads_.push_back(std::move(t));
  } catch (const std::system_error& e) {
    return Errorf("cannot start scrape thread: {}", e.what());
  }
  return {};
}

// With 16 tasks in ready_, 1 idle worker and max_workers 4, TimerLoop calls this three times, and
// idle_ and workers_ both grow from 1 to 4. A false ends that loop, and the tasks wait in ready_
// until a worker comes free.
bool Scheduler::AddWorkerLocked() {
  if (Error err = StartThreadLocked([this] {
        NameThisThread("scrape-worker");
        WorkerLoop();
      })) {
    if (!warned_) {
      opts_.logger.Warn("Scrapes wait for a busy worker: no further one could start",
                        {{"workers", std::to_string(workers_)}, ErrorField(err)});
      warned_ = true;
    }
    return false;
  }
  ++workers_;
  ++idle_;  // counted idle from the start: it takes the work it was made for
  warned_ = false;
  return true;
}

Error Scheduler::StartLocked() {
  if (stopping_) return Error::New("scrape scheduler stopped");
  if (!timer_running_) {
    if (Error err = StartThreadLocked([this] {
          NameThisThread("scrape-timer");
          TimerLoop();
        })) {
      return err;
    }
    timer_running_ = true;
  }
  // Does not go through AddWorkerLocked: with no worker to fall back on, the failure must reach
  // the caller. A timer started just above stays, and the next call tries only the worker.
  if (workers_ == 0) {
    if (Error err = StartThreadLocked([this] {
          NameThisThread("scrape-worker");
          WorkerLoop();
        })) {
      return err;
    }
    ++workers_;
    ++idle_;
  }
  return {};
}

Error Scheduler::Start() {
  std::lock_guard lock(mu_);
  return StartLocked();
}

Error Scheduler::Add(Task* task, TimePoint at) {
  {
    std::lock_guard lock(mu_);
    if (Error err = StartLocked()) return err;
    auto [it, added] = entries_.try_emplace(task, Entry{.state = State::kTimed, .at = at});
    if (!added) {
      it->second.removed = false;  // asked to end, and added again: it goes on
      return {};
    }
    timers_.emplace(at, task);
    // When another run is still first, the timer wakes early enough without a notice.
    if (timers_.begin()->second != task) return {};
  }
  timer_cv_.notify_one();  // the earliest run changed
  return {};
}

void Scheduler::Remove(Task* task, bool wait) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(task);
  if (it == entries_.end()) return;
  switch (it->second.state) {
    // The set is keyed by time and task, so entry.at must equal the time the task was filed under.
    case State::kTimed: timers_.erase({it->second.at, task}); break;
    case State::kReady: ready_.erase(std::find(ready_.begin(), ready_.end(), task)); break;
    // The worker holds a reference to this entry during the run, so the entry is only marked here
    // and the worker erases it.
    case State::kRunning:
      it->second.removed = true;
      if (wait) done_cv_.wait(lock, [&] { return stopping_ || !entries_.contains(task); });
      return;
  }
  entries_.erase(it);
}

void Scheduler::Wake(Task* task) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(task);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    if (entry.state == State::kRunning) {
      entry.woken = true;
      return;
    }
    if (entry.state != State::kTimed) return;
    const TimePoint now = std::chrono::steady_clock::now();
    if (entry.at <= now) return;
    // A set's key cannot change in place, so the task is taken out under its old time and filed
    // again under the new one.
    timers_.erase({entry.at, task});
    entry.at = now;
    timers_.emplace(now, task);
    if (timers_.begin()->second != task) return;
  }
  timer_cv_.notify_one();  // the earliest run changed
}

size_t Scheduler::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void Scheduler::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const TimePoint at = timers_.begin()->first;
    if (at > std::chrono::steady_clock::now()) {
      timer_cv_.wait_until(lock, at);
      continue;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    size_t moved = 0;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Task* task = timers_.begin()->second;
      timers_.erase(timers_.begin());
      entries_[task].state = State::kReady;
      ready_.push_back(task);
      ++moved;
    }
    // More due work than idle workers: one more worker, up to the bound.
    while (ready_.size() > idle_ && workers_ < opts_.max_workers && AddWorkerLocked()) {
    }
    // A worker busy now needs no notice: it checks ready_ before it waits again.
    if (moved == 1) {
      work_cv_.notify_one();
    } else {
      work_cv_.notify_all();
    }
  }
}

void Scheduler::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    // Checked before the queue, so tasks still in ready_ are left unrun at the end.
    if (stopping_) return;
    Task* task = ready_.front();
    ready_.pop_front();
    --idle_;
    // The entry stays where it is while the task runs (the map's nodes do
    // not move): only this worker erases a running task's entry.
    Entry& entry = entries_.at(task);
    entry.state = State::kRunning;
    entry.woken = false;
    lock.unlock();
    const std::optional<TimePoint> next = task->RunOnce();
    lock.lock();
    ++idle_;
    // A removal wins over the time the run asked for. The erase leaves entry dangling, hence the
    // continue.
    if (entry.removed || !next) {
      entries_.erase(task);
      done_cv_.notify_all();
      continue;
    }
    entry.state = State::kTimed;
    // A wake during the run pulls the next one forward: a run that asked for an hour from now gets
    // now, while a time already past is kept.
    entry.at = entry.woken ? std::min(*next, std::chrono::steady_clock::now()) : *next;
    entry.woken = false;
    timers_.emplace(entry.at, task);
    if (timers_.begin()->second == task) timer_cv_.notify_one();
  }
}

}  // namespace quarnel::promengine::scrape
