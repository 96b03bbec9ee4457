// The list view shape of records stored inline in one array (exemplars).
// Element views point into the array: anything that may reallocate it or move
// elements within it bumps the list's generation, and with
// QUARNEL_DEBUG_VIEWS a stale element view throws on its next use.
#pragma once

#include <cstddef>
#include <utility>

#include "tdata/internal/lists.h"
#include "tdata/internal/record_list.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"

namespace quarnel::tdata {

template <class Derived, class Elem>
class InlineRecordListView {
 public:
  using Rec = typename Elem::Record;
  using List = InlineList<Rec>;

  InlineRecordListView() = default;  // invalid until assigned
  InlineRecordListView(List* orig, State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }

  Elem At(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) ThrowIndexOutOfRange(i, orig_->size());
    return Elem(&(*orig_)[i], state_, ListGuard(orig_));
  }

  auto All() const {
    State* st = state_;
    auto make = [st](List& l, int i) { return Elem(&l[i], st, ListGuard(&l)); };
    return IndexedWalk<List, decltype(make)>(orig_, make);
  }

  // Moves the elements into new storage of exactly new_cap when it is larger.
  void EnsureCapacity(int new_cap) const {
    state_->AssertMutable();
    if (new_cap <= 0 || static_cast<size_t>(new_cap) <= orig_->capacity()) return;
    orig_->reserve(static_cast<size_t>(new_cap), &state_->GetArena());
    orig_->Touch();
  }

  // A zero element at the end; no record is taken from a pool.
  Elem AppendEmpty() const {
    state_->AssertMutable();
    auto& e = orig_->emplace_back(&state_->GetArena());
    orig_->Touch();
    return Elem(&e, state_, ListGuard(orig_));
  }

  // Hands the whole array to dest when it has none, else appends the
  // elements by value; this list is left without storage.
  void MoveAndAppendTo(Derived dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    AdoptMemory(dest.state_, state_);
    List taken = std::move(*orig_);
    *orig_ = List();
    if (dest.orig_->capacity() == 0) {
      *dest.orig_ = std::move(taken);
      return;
    }
    Arena* a = &dest.state_->GetArena();
    dest.orig_->reserve(dest.orig_->size() + taken.size(), a);
    for (auto& e : taken) dest.orig_->push_back(std::move(e), a);
    taken.Release(a);
    dest.orig_->Touch();
  }

  // Deletes the elements f selects in place (their memory back to the
  // tree's arena); the kept ones move down in order. The capacity stays.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      Rec& e = (*orig_)[r];
      if (f(Elem(&e, state_))) {
        RecordOps<Rec>::ReleaseBlocks(&e, &state_->GetArena());
        RecordOps<Rec>::Delete(&e, false);
        continue;
      }
      if (r != w) {
        (*orig_)[w] = std::move(e);
        e.Reset();
      }
      ++w;
    }
    orig_->resize(w);
    orig_->Touch();
  }

  void CopyTo(Derived dest) const {
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    RecordOps<Rec>::CopySlice(*dest.orig_, *orig_, &dest.state_->GetArena());
  }

  List* GetOrig() const { return orig_; }
  State* GetState() const { return state_; }

 protected:
  List* orig_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace quarnel::tdata
