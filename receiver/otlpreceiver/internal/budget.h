// The memory that requests being decoded may hold at once, over both
// transports of one receiver. A request takes a lease, charges its body,
// and decodes with the lease watching its tree's arena, so every chunk the
// decoded form takes is charged before it is allocated (the in-memory form
// of a batch can be many times its wire size). A charge that does not fit
// fails, or throws DecodeBudgetSpent from inside the decoder: the request
// is abandoned and refused (HTTP 503, gRPC ResourceExhausted, with a retry
// delay of one second), and nothing it would have taken is allocated. The
// lease gives everything back when the request's pipeline call returns.
//
//   DecodeBudget::Lease lease(budget);
//   if (!lease.TryCharge(body.Capacity())) return Refuse(budget.Refusal());
//   try { lease.Watch(arena); Decode(...); lease.Unwatch(); } catch (const DecodeBudgetSpent&) { ... }
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/grpc/status.h"
#include "tdata/internal/arena.h"

namespace quarnel::otlpreceiver {

// The budget in maximal bodies: DecodeBudget::ForBodySize(n) holds
// kDecodeBudgetBodies * n bytes (160 MiB for the default 20 MiB bodies).
inline constexpr int64_t kDecodeBudgetBodies = 8;

// Thrown by a lease's arena observer when a chunk does not fit.
struct DecodeBudgetSpent {};

class DecodeBudget {
 public:
  explicit DecodeBudget(int64_t limit) : limit_(limit) {}
  // The budget for bodies of at most `max_body` bytes.
  static int64_t ForBodySize(int64_t max_body) {
    return max_body > INT64_MAX / kDecodeBudgetBodies ? INT64_MAX : kDecodeBudgetBodies * max_body;
  }

  int64_t Limit() const { return limit_; }
  int64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  // The refusal of a request that found the budget spent.
  grpc::Status Refusal() const;

  // One request's share; given back when the lease goes.
  class Lease final : public tdata::ArenaGrowthObserver {
   public:
    explicit Lease(DecodeBudget& b) : budget_(b) {}
    ~Lease() {
      Unwatch();
      budget_.in_use_.fetch_sub(held_, std::memory_order_relaxed);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Takes n more bytes; false (nothing taken) when they do not fit.
    bool TryCharge(int64_t n) {
      int64_t cur = budget_.in_use_.load(std::memory_order_relaxed);
      do {
        if (cur + n > budget_.limit_) return false;
      } while (!budget_.in_use_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
      held_ += n;
      return true;
    }
    int64_t Held() const { return held_; }

    // Charges every chunk the arena makes until Unwatch.
    void Watch(tdata::Arena& a) {
      arena_ = &a;
      a.SetGrowthObserver(this);
    }
    void Unwatch() {
      if (arena_ != nullptr) arena_->SetGrowthObserver(nullptr);
      arena_ = nullptr;
    }
    void OnGrow(size_t bytes) override {
      if (!TryCharge(static_cast<int64_t>(bytes))) throw DecodeBudgetSpent{};
    }

   private:
    DecodeBudget& budget_;
    tdata::Arena* arena_ = nullptr;
    int64_t held_ = 0;
  };

 private:
  int64_t limit_;
  std::atomic<int64_t> in_use_{0};
};

}  // namespace quarnel::otlpreceiver
