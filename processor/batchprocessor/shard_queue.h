// The bounded queue between the callers of a batch processor and the shard
// task that gathers their batches: any number of producers, one consumer at
// a time (whichever worker runs the shard).
//
// Slots are taken in ticket order, so one producer's batches come out in the
// order it pushed them. Push waits while the queue is full: first briefly on
// the CPU (room usually comes within microseconds while the consumer is
// running), then asleep until the consumer frees a slot, or, with a
// give-up condition, until that holds (looked at whenever the producer
// wakes: WakeAll wakes every sleeper to look) or a deadline passes. Pop
// never blocks; after taking slots the consumer calls WakeWaiters, which
// costs a system call only when a producer sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quarnel::batchprocessor {

// One pause of a spin-wait loop.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class T>
class ShardQueue {
 public:
  // How long Push spins on a full queue before it sleeps.
  static constexpr std::chrono::microseconds kSpinFor{50};

  explicit ShardQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(2 * i, std::memory_order_relaxed);
  }

  ShardQueue(const ShardQueue&) = delete;
  ShardQueue& operator=(const ShardQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Takes v when a slot is free; v is left alone otherwise.
  bool TryPush(T& v) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      const uint64_t seq = c.seq.load(std::memory_order_acquire);
      if (seq == 2 * pos) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value.emplace(std::move(v));
          c.seq.store(2 * pos + 1, std::memory_order_release);
          return true;
        }
      } else if (seq < 2 * pos) {
        return false;  // the slot still holds the value of the previous round
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Takes v, waiting while the queue is full.
  void Push(T v) {
    (void)PushUnless(v, std::chrono::steady_clock::time_point::max(), [] { return false; });
  }

  // Takes v, waiting while the queue is full, unless give_up() holds (it
  // is looked at before each sleep and after each wake-up) or `until`
  // passes first: false then, and v is left alone.
  template <class GiveUp>
  bool PushUnless(T& v, std::chrono::steady_clock::time_point until, const GiveUp& give_up) {
    if (TryPush(v)) return true;
    const auto spin_until = std::min(until, std::chrono::steady_clock::now() + kSpinFor);
    do {
      for (int i = 0; i < 64; ++i) {
        SpinPause();
        if (TryPush(v)) return true;
      }
      if (give_up()) return false;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spin_until);
    for (;;) {
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const uint32_t round = room_.load(std::memory_order_seq_cst);
      const bool pushed = TryPush(v);
      const bool late = !pushed && !give_up() && !Sleep(round, until);
      waiters_.fetch_sub(1, std::memory_order_relaxed);
      if (pushed || TryPush(v)) return true;
      if (late || give_up()) return false;
    }
  }

  // The oldest value, if any. One consumer at a time.
  std::optional<T> TryPop() {
    const uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell& c = cells_[pos % capacity_];
    if (c.seq.load(std::memory_order_acquire) != 2 * pos + 1) return std::nullopt;
    std::optional<T> out(std::move(c.value));
    c.value.reset();
    head_.store(pos + 1, std::memory_order_relaxed);
    c.seq.store(2 * (pos + capacity_), std::memory_order_release);
    return out;
  }

  // Wakes the producers that sleep in Push; call after TryPop took values.
  void WakeWaiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
    WakeAll();
  }

  // Wakes every producer that sleeps in Push, whether or not there is room:
  // each looks at its give-up condition (call after changing what it reads).
  void WakeAll() {
    room_.fetch_add(1, std::memory_order_seq_cst);
    // Only a producer in the futex needs the call: one that announces
    // itself later finds the round changed (both sides sequentially
    // consistent).
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    (void)::syscall(SYS_futex, RoomWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // True when no value is ready to pop. A push under way may already hold
  // a ticket; it counts once it is ready.
  bool Empty() const {
    const uint64_t pos = head_.load(std::memory_order_relaxed);
    return cells_[pos % capacity_].seq.load(std::memory_order_acquire) != 2 * pos + 1;
  }

  // The number of pushes that have taken a ticket so far.
  uint64_t Tickets() const { return tail_.load(std::memory_order_acquire); }

 private:
  // seq is 2·p while the slot waits for the push with ticket p, 2·p + 1 once
  // that push has stored its value.
  struct Cell {
    std::atomic<uint64_t> seq{0};
    std::optional<T> value;
  };

  // The word sleepers wait on: std::atomic's wait has no deadline, so the
  // futex is called directly (the same system call, with a time-out).
  uint32_t* RoomWord() { return reinterpret_cast<uint32_t*>(&room_); }

  // Sleeps while room_ holds `round`, until `until` (max: no limit). False
  // when the time ran out; a wake-up, or a round already passed, is true.
  bool Sleep(uint32_t round, std::chrono::steady_clock::time_point until) {
    timespec left{};
    timespec* limit = nullptr;
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      if (ns.count() <= 0) return false;
      left.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
      limit = &left;
    }
    // A few more looks first, the last ones giving the CPU away (as
    // std::atomic's wait does): on a busy core the consumer frees a slot
    // meanwhile, and a sleep and a wake-up cost two system calls.
    for (int i = 0; i < 16; ++i) {
      if (room_.load(std::memory_order_seq_cst) != round) return true;
      if (i < 12) {
        SpinPause();
      } else {
        std::this_thread::yield();
      }
    }
    // FUTEX_WAIT takes a relative time-out; it returns at once when the
    // word no longer holds round.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const long r = ::syscall(SYS_futex, RoomWord(), FUTEX_WAIT_PRIVATE, round, limit, nullptr, 0);
    const bool timed_out = r == -1 && errno == ETIMEDOUT;
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return !timed_out;
  }

  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint32_t> waiters_{0};
  std::atomic<uint32_t> room_{0};
  std::atomic<uint32_t> sleepers_{0};  // producers in the futex
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
};

}  // namespace quarnel::batchprocessor
