// ObjectPool: a concurrency-safe pool of reusable objects.
//
//   ObjectPool<Activation> pool([] { return std::make_unique<Activation>(4); });
//   std::unique_ptr<Activation> a = pool.Get();  // an idle object, else a new one
//   ...
//   pool.Put(std::move(a));                      // kept for reuse, or destroyed
//
// Get hands out an idle object when there is one and otherwise calls the
// creation function. Put takes an object back; the caller resets it first
// (the pool never looks inside, but DropIdleIf lets its owner drop idle
// objects that went stale). At most max_idle objects are kept idle: one
// given back beyond that is destroyed, so a burst of concurrent users leaves
// no more than max_idle objects behind. Room for max_idle idle objects is
// reserved at construction: Get and Put allocate nothing themselves. An
// object taken and never given back is simply not reused.
//
// Get and Put may be called from any number of threads at once; the pool
// must outlive every call.
//
// Delete frees an object the pool drops (one beyond max_idle, and the idle
// ones when the pool goes), for handles of a C library:
//
//   struct EasyFree { void operator()(CURL* e) const { curl_easy_cleanup(e); } };
//   ObjectPool<CURL, EasyFree> easies([] { return ObjectPool<CURL, EasyFree>::Ptr(curl_easy_init()); }, 8);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarnel {

template <class T, class Delete = std::default_delete<T>>
class ObjectPool {
 public:
  using Ptr = std::unique_ptr<T, Delete>;
  using New = std::function<Ptr()>;
  static constexpr size_t kDefaultMaxIdle = 64;

  explicit ObjectPool(New make, size_t max_idle = kDefaultMaxIdle) : make_(std::move(make)), max_idle_(max_idle) {
    idle_.reserve(max_idle_);
  }
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  Ptr Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Ptr obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return make_();
  }

  // True when obj is kept idle; false when it was destroyed (or null).
  bool Put(Ptr obj) {
    if (!obj) return false;
    std::unique_lock lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(obj));
      return true;
    }
    lock.unlock();
    return false;  // obj is destroyed here, outside the lock.
  }

  // Destroys the idle objects for which drop(T*) holds (asked under the
  // pool's lock; the objects are destroyed outside it); their number.
  template <class Pred>
  size_t DropIdleIf(Pred drop) {
    std::vector<Ptr> dropped;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < idle_.size();) {
        if (drop(idle_[i].get())) {
          dropped.push_back(std::move(idle_[i]));
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    return dropped.size();
  }

  // The number of idle objects held now.
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  New make_;
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Ptr> idle_;
};

}  // namespace quarnel
