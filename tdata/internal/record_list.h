// The list view shape shared by every pointer list of records: the elements
// are records referenced from the list, so element views survive growth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/misuse.h"
#include "tdata/internal/lists.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"

namespace quarnel::tdata {

[[noreturn]] inline void ThrowIndexOutOfRange(int i, size_t len) {
  Misuse(fmt::format("index out of range [{}] with length {}", i, len));
}

// A lazily walked (index, element view) sequence; the list's length is read
// again before every step, so elements appended during the walk are visited.
template <class List, class Make>
class IndexedWalk {
 public:
  IndexedWalk(List* list, Make make) : list_(list), make_(make) {}
  struct End {};
  class Iterator {
   public:
    Iterator(List* list, Make make) : list_(list), make_(make) {}
    auto operator*() const { return std::make_pair(i_, make_(*list_, i_)); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(End) const { return static_cast<size_t>(i_) < list_->size(); }
    bool operator==(End e) const { return !(*this != e); }

   private:
    List* list_;
    Make make_;
    int i_ = 0;
  };
  Iterator begin() const { return Iterator(list_, make_); }
  End end() const { return {}; }

 private:
  List* list_;
  Make make_;
};

template <class Derived, class Elem>
class RecordListView {
 public:
  using Rec = typename Elem::Record;
  using List = PtrList<Rec>;

  RecordListView() = default;  // invalid until assigned
  RecordListView(List* orig, State* state) : orig_(orig), state_(state) {}

  int Len() const { return static_cast<int>(orig_->size()); }

  Elem At(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= orig_->size()) ThrowIndexOutOfRange(i, orig_->size());
    return Elem((*orig_)[i].get(), state_);
  }

  auto All() const {
    State* st = state_;
    auto make = [st](const List& l, int i) { return Elem(l[i].get(), st); };
    return IndexedWalk<List, decltype(make)>(orig_, make);
  }

  // Grows the storage to exactly new_cap when it is smaller; never shrinks.
  void EnsureCapacity(int new_cap) const {
    state_->AssertMutable();
    if (new_cap <= 0 || static_cast<size_t>(new_cap) <= orig_->capacity()) return;
    orig_->reserve(static_cast<size_t>(new_cap), &state_->GetArena());
  }

  Elem AppendEmpty() const {
    state_->AssertMutable();
    Arena* a = &state_->GetArena();
    orig_->push_back(Box<Rec>::Make(a), a);
    return Elem(orig_->back().get(), state_);
  }

  // Hands the elements to dest (the whole storage when dest has none) and
  // leaves this list without storage.
  void MoveAndAppendTo(Derived dest) const {
    state_->AssertMutable();
    dest.state_->AssertMutable();
    if (orig_ == dest.orig_) return;
    AdoptMemory(dest.state_, state_);
    if (dest.orig_->capacity() == 0) {
      *dest.orig_ = std::move(*orig_);
    } else {
      Arena* a = &dest.state_->GetArena();
      dest.orig_->reserve(dest.orig_->size() + orig_->size(), a);
      for (auto& p : *orig_) dest.orig_->push_back(std::move(p), a);
    }
    orig_->Release(&state_->GetArena());
  }

  // Deletes the elements f selects (their memory back to the tree's arena);
  // the others keep their order. The capacity stays.
  template <class F>
  void RemoveIf(F&& f) const {
    state_->AssertMutable();
    Arena* a = &state_->GetArena();
    size_t w = 0;
    for (size_t r = 0; r < orig_->size(); ++r) {
      if (f(Elem((*orig_)[r].get(), state_))) {
        RecordOps<Rec>::ReleaseBlocks((*orig_)[r].get(), a);
        (*orig_)[r].Release(a);
        continue;
      }
      if (r != w) (*orig_)[w] = std::move((*orig_)[r]);
      ++w;
    }
    orig_->resize(w);
  }

  void CopyTo(Derived dest) const {
    dest.state_->AssertMutable();
    RecordOps<Rec>::CopyPtrSlice(*dest.orig_, *orig_, &dest.state_->GetArena());
  }

  // Stable: elements that compare equal keep their order. Only references move.
  template <class Less>
  void Sort(Less&& less) const {
    state_->AssertMutable();
    State* st = state_;
    std::stable_sort(orig_->begin(), orig_->end(),
                     [&](const auto& a, const auto& b) { return less(Elem(a.get(), st), Elem(b.get(), st)); });
  }

  List* GetOrig() const { return orig_; }
  State* GetState() const { return state_; }

 protected:
  List* orig_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace quarnel::tdata
