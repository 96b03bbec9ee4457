/*
 * Spreads one Run call's tasks over the caller and the workers through a shared queue. Items hold
 * pointers into the caller's vector and to its stack-held Batch, so Run must not return before the
 * count in that Batch reaches zero. The queue, the counts, the stop flag and the thread list are
 * guarded by mu_, which is released while a task runs.
 */
#include "internal/sqldb/taskrunner.h"

#include <algorithm>

#include "internal/base/thread.h"

namespace quarnel::sqldb {

struct TaskRunner::Batch {
  int left = 0;
  std::condition_variable done;
};

TaskRunner::~TaskRunner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::jthread& t : threads_) t.join();
}

int TaskRunner::Workers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

// Notifies with mu_ held: the waiting Run cannot wake, return and destroy the Batch until this
// call is done with it.
void TaskRunner::Finish(Batch& b) {
  std::lock_guard lock(mu_);
  if (--b.left == 0) b.done.notify_all();
}

void TaskRunner::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped
    Item item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    (*item.fn)();
    Finish(*item.batch);
    lock.lock();
  }
}

void TaskRunner::Run(std::vector<std::function<void()>> tasks) {
  Batch batch;
  batch.left = static_cast<int>(tasks.size());
  {
    std::lock_guard lock(mu_);
    for (std::function<void()>& t : tasks) queue_.push_back(Item{&t, &batch});
    // No more workers than the tasks beyond the caller's own.
    const int wanted = std::min(workers_, static_cast<int>(tasks.size()) - 1);
    while (static_cast<int>(threads_.size()) < wanted) {
      // Without a new worker the caller runs what the others do not take.
      Result<std::jthread> t = StartThread(name_, [this] { Work(); });
      if (!t.ok()) break;
      threads_.push_back(std::move(t.value()));
    }
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  for (;;) {
    // Takes only this batch's items, so the caller is not held up by another Run's tasks.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.batch == &batch; });
    if (it == queue_.end()) break;
    Item item = *it;
    queue_.erase(it);
    lock.unlock();
    (*item.fn)();
    Finish(batch);
    lock.lock();
  }
  // With no tasks, left starts at 0 and this returns at once.
  batch.done.wait(lock, [&] { return batch.left == 0; });
}

}  // namespace quarnel::sqldb
