// State: the sharing state of one batch tree, shared by pointer among all of
// its views. It holds the logical holder count and the read-only and
// pipeline-owned marks; it never decides when memory is freed (see owner.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "tdata/internal/arena.h"

namespace quarnel::tdata {

[[noreturn]] void ThrowSharedAccess();

class State {
 public:
  // A new state holds one reference and is mutable and not pipeline-owned.
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The flag only goes from clear to set.
  void MarkReadOnly() { state_ |= kReadOnly; }
  bool IsReadOnly() const { return (state_ & kReadOnly) != 0; }
  // Throws MisuseError("invalid access to shared data") on a read-only batch.
  void AssertMutable() const {
    if (state_ & kReadOnly) [[unlikely]]
      ThrowSharedAccess();
  }
  // True for the one caller that claims the batch; false ever after.
  bool MarkPipelineOwned() {
    if (state_ & kPipelineOwned) return false;
    state_ |= kPipelineOwned;
    return true;
  }
  bool IsPipelineOwned() const { return (state_ & kPipelineOwned) != 0; }

  void Ref() { refs_.fetch_add(1, std::memory_order_seq_cst); }
  // True for the caller that released the last reference. Dropping below
  // zero throws MisuseError("Cannot unref freed data"); the decrement stays.
  bool Unref();

  // The memory of the tree's texts.
  Arena& GetArena() { return arena_; }

 private:
  static constexpr uint32_t kReadOnly = 1;
  static constexpr uint32_t kPipelineOwned = 2;

  std::atomic<int32_t> refs_{1};
  uint32_t state_ = 0;
  Arena arena_;
};

// Before records move from one tree to another: the receiving tree takes
// references on the memory the moved texts may point into.
inline void AdoptMemory(State* dest, State* src) {
  if (dest != src) dest->GetArena().Adopt(src->GetArena());
}

}  // namespace quarnel::tdata
