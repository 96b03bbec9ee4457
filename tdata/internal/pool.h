// Record pools behind the "tdata.useProtoPooling" gate.
//
// Each record type has one bounded pool: a small per-thread cache in front of
// a shared, mutex-guarded free list. Whatever goes in has been reset, so
// whatever comes out is a zero record. Beyond the bounds, records handed back
// are freed, so a burst never pins memory for the life of the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "featuregate/registry.h"

namespace quarnel::tdata {

// Registers the pooling gate on first call; throws MisuseError carrying the
// registry's error if the registration is refused.
const featuregate::Gate& UseProtoPoolingGate();

// Asked anew at every decision between a pool and plain allocation.
inline bool PoolingEnabled() { return UseProtoPoolingGate().IsEnabled(); }

template <class T>
class Pool {
 public:
  static constexpr size_t kLocalLimit = 256;     // per thread
  static constexpr size_t kSharedLimit = 16384;  // shared by all threads
  static constexpr size_t kBatch = kLocalLimit / 2;

  static Pool& Get() {
    static Pool* pool = new Pool();  // never destroyed: threads may exit late
    return *pool;
  }

  T* Take() {
    Local& local = LocalCache();
    if (local.items.empty()) Refill(local);
    if (local.items.empty()) return new T();
    T* t = local.items.back();
    local.items.pop_back();
    return t;
  }

  // `t` must be reset and unreachable from any tree.
  void Put(T* t) {
    Local& local = LocalCache();
    if (local.items.size() >= kLocalLimit) Spill(local, kBatch);
    local.items.push_back(t);
  }

  // Idle records visible to the calling thread (its cache and the shared list).
  size_t IdleCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return LocalCache().items.size() + shared_.size();
  }

  // Frees every idle record reachable from the calling thread.
  void Drain() {
    Local& local = LocalCache();
    for (T* t : local.items) delete t;
    local.items.clear();
    std::lock_guard<std::mutex> lock(mu_);
    for (T* t : shared_) delete t;
    shared_.clear();
  }

 private:
  struct Local {
    std::vector<T*> items;
    ~Local() { Get().Spill(*this, items.size()); }
  };

  static Local& LocalCache() {
    thread_local Local local;
    return local;
  }

  void Refill(Local& local) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = std::min(kBatch, shared_.size());
    local.items.insert(local.items.end(), shared_.end() - n, shared_.end());
    shared_.resize(shared_.size() - n);
  }

  void Spill(Local& local, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    while (n-- > 0 && !local.items.empty()) {
      T* t = local.items.back();
      local.items.pop_back();
      if (shared_.size() < kSharedLimit) {
        shared_.push_back(t);
      } else {
        delete t;
      }
    }
  }

  std::mutex mu_;
  std::vector<T*> shared_;
};

}  // namespace quarnel::tdata
