// A reader-writer lock for data read on every telemetry batch from many
// threads and written rarely: readers take one of several shards (each on
// a cache line of its own, chosen once per thread), writers take them all.
// Readers on different threads then do not contend on one lock word.
//
//   ReadMostlyMutex mu;
//   { ReadMostlyMutex::Shared lock(mu); ... }     // a reader
//   { ReadMostlyMutex::Exclusive lock(mu); ... }  // a writer
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace quarnel::k8sattributesprocessor::kube {

class ReadMostlyMutex {
 public:
  class Shared {
   public:
    explicit Shared(ReadMostlyMutex& m) : m_(m.shards_[ThreadShard()].m) { m_.lock_shared(); }
    ~Shared() { m_.unlock_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    std::shared_mutex& m_;
  };

  // Takes every shard, always in the same order.
  class Exclusive {
   public:
    explicit Exclusive(ReadMostlyMutex& m) : m_(m) {
      for (Shard& s : m_.shards_) s.m.lock();
    }
    ~Exclusive() {
      for (Shard& s : m_.shards_) s.m.unlock();
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    ReadMostlyMutex& m_;
  };

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex m;
  };
  static size_t ThreadShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace quarnel::k8sattributesprocessor::kube
