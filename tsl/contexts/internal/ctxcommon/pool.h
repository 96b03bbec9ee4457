// A concurrency-safe pool of reusable records that keeps at most a fixed
// number of idle ones: a burst of work leaves no unbounded memory behind.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quarnel::tsl::ctxcommon {

template <class T>
class Pool {
 public:
  static constexpr size_t kDefaultMaxIdle = 256;
  explicit Pool(size_t max_idle = kDefaultMaxIdle) : max_idle_(max_idle) {}

  // An idle record, or a new one.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> r = std::move(idle_.back());
        idle_.pop_back();
        return r;
      }
    }
    return std::make_unique<T>();
  }
  // Keeps the record for reuse, or drops it when enough are idle.
  void Put(std::unique_ptr<T> r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(r));
  }
  size_t Idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace quarnel::tsl::ctxcommon
