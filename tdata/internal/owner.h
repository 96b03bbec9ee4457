// Who frees a tree.
//
// Views own nothing. Every tree (a batch, or a standalone record, list or
// value) lives in one TreeBlock next to its State. TreeRef is a counted handle
// on the block; the last handle to go frees the root (through the record
// pools when pooling is on) and the block. The State's reference count is the
// pipelines' logical holder count and never frees memory by itself.
//
// Standalone constructors return Owned<V>: the view plus a handle. Views
// copied out of it stay valid while some copy of the Owned lives:
//
//   auto m = tcommon::NewMap();      // Owned<Map>
//   m->PutStr("k", "v");
//   tcommon::Map view = m;           // fine: m keeps the tree alive
//   tcommon::Map bad = tcommon::NewMap();   // does not compile
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "tdata/internal/lists.h"
#include "tdata/internal/pool.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"

namespace quarnel::tdata {

class TreeBlock {
 public:
  TreeBlock(void* root, void (*release)(void*, State&)) : root_(root), release_(release) {}
  State& GetState() { return state_; }
  void* GetRoot() const { return root_; }

 private:
  friend class TreeRef;
  State state_;
  std::atomic<int32_t> handles_{1};
  void* root_;
  void (*release_)(void*, State&);
};

class TreeRef {
 public:
  TreeRef() = default;
  explicit TreeRef(TreeBlock* b) : b_(b) {}  // adopts the block's first handle
  TreeRef(const TreeRef& o) : b_(o.b_) {
    if (b_) b_->handles_.fetch_add(1, std::memory_order_relaxed);
  }
  TreeRef(TreeRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  TreeRef& operator=(TreeRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~TreeRef() {
    if (b_ && b_->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b_->release_(b_->root_, b_->state_);
      delete b_;
    }
  }
  State* GetState() const { return b_ ? &b_->state_ : nullptr; }
  TreeBlock* GetBlock() const { return b_; }

 private:
  TreeBlock* b_ = nullptr;
};

// Empties a record or record-list root whose tree's arena carries no heap
// mark, without visiting the records below it: everything they hold is in
// the arena and goes with its chunks. False for any other root, which is
// left as it was.
template <class Root>
bool ForgetArenaHeld(Root* root, const Arena& arena) {
  if (arena.MayHoldHeapBlocks()) return false;
  if constexpr (requires(Root * r) { RecordOps<Root>::Delete(r, true); }) {
    // a record
  } else if constexpr (requires(typename Root::value_type b) { b.InArena(); }) {
    // a pointer list
  } else if constexpr (requires(typename Root::value_type * e) {
                         RecordOps<typename Root::value_type>::Delete(e, true);
                       }) {
    // an inline list of records
  } else {
    return false;  // a primitive or string list: plain to destroy
  }
  // The root's own storage is one heap block that stays; what it pointed to
  // is left to the arena, so it starts again empty without running its
  // destructor.
  ::new (static_cast<void*>(root)) Root();
  return true;
}

// Releases a root when its tree goes away.
template <class Root>
void ReleaseRoot(void* p, State& state) {
  auto* root = static_cast<Root*>(p);
  ForgetArenaHeld(root, state.GetArena());
  if constexpr (requires(Root * r) { RecordOps<Root>::Delete(r, true); }) {
    RecordOps<Root>::Delete(root, true);
  } else if constexpr (requires(typename Root::value_type b) { b.InArena(); }) {
    // A pointer list: its records go with it.
    delete root;
  } else if constexpr (requires(typename Root::value_type * e) {
                         RecordOps<typename Root::value_type>::Delete(e, false);
                       }) {
    // An inline list of records.
    if (PoolingEnabled()) {
      for (auto& e : *root) RecordOps<typename Root::value_type>::Delete(&e, false);
    }
    delete root;
  } else {
    delete root;  // a primitive list
  }
}

template <class Root>
TreeRef MakeTree(Root* root) {
  return TreeRef(new TreeBlock(root, &ReleaseRoot<Root>));
}

template <class V>
class Owned {
 public:
  Owned(V view, TreeRef ref) : view_(view), ref_(std::move(ref)) {}

  const V* operator->() const { return &view_; }
  const V& operator*() const& { return view_; }
  const V& operator*() const&& = delete;
  operator V() const& { return view_; }  // NOLINT: a view valid while this lives
  operator V() const&& = delete;         // would dangle at once
  const TreeRef& GetTree() const { return ref_; }

 private:
  V view_;
  TreeRef ref_;
};

// A standalone record view V over a fresh record and state.
template <class V>
Owned<V> NewOwnedRecord() {
  auto* rec = RecordOps<typename V::Record>::New();
  TreeRef ref = MakeTree(rec);
  State* st = ref.GetState();
  return Owned<V>(V(rec, st), std::move(ref));
}

// A standalone list view L over a fresh list without storage.
template <class L>
Owned<L> NewOwnedList() {
  auto* list = new typename L::List();
  TreeRef ref = MakeTree(list);
  State* st = ref.GetState();
  return Owned<L>(L(list, st), std::move(ref));
}

// MoveTo of record views: checks the source, then the destination; releases
// the destination's content and exchanges the two records' contents.
template <class R>
void MoveRecordTo(R* src, State* src_state, R* dest, State* dest_state) {
  src_state->AssertMutable();
  dest_state->AssertMutable();
  if (src == dest) return;
  AdoptMemory(dest_state, src_state);
  RecordOps<R>::ReleaseBlocks(dest, &dest_state->GetArena());
  RecordOps<R>::Delete(dest, false);
  std::swap(*src, *dest);
}

// CopyTo of record views: only the destination must be mutable.
template <class R>
void CopyRecordTo(const R* src, R* dest, State* dest_state) {
  dest_state->AssertMutable();
  RecordOps<R>::Copy(dest, src, &dest_state->GetArena());
}

}  // namespace quarnel::tdata
