// Runs a scrape's or a collection's parallel statements on the calling
// thread and on a few long-lived workers, started at the first run that
// needs them and stopped with the runner: a scrape starts no thread of its
// own, and at most workers + 1 statements run at once (so a pool of that
// many connections, kept idle between runs, serves run after run with no
// new session).
//
//   sqldb::TaskRunner tasks("pg-scrape", 1);
//   tasks.Run({[&] { a = ReadA(ctx); }, [&] { b = ReadB(ctx); }});  // returns once both ran
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::sqldb {

class TaskRunner {
 public:
  // name: the workers' thread name (at most 15 bytes are kept).
  TaskRunner(std::string name, int workers) : name_(std::move(name)), workers_(workers) {}
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Returns once every task has run; the calling thread takes its share.
  // Runs from several threads at once share the workers.
  void Run(std::vector<std::function<void()>> tasks);
  // The workers started so far.
  int Workers() const;

 private:
  struct Batch;
  struct Item {
    std::function<void()>* fn;
    Batch* batch;
  };
  void Work();
  void Finish(Batch& b);

  const std::string name_;
  const int workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quarnel::sqldb
