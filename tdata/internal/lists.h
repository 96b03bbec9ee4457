// The list containers that records use for their repeated fields.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/misuse.h"

namespace quarnel::tdata {

// A list that stores its records inline. Views of its elements point into the
// storage, so anything that may move or reorder the elements bumps the list's
// generation; with QUARNEL_DEBUG_VIEWS element views compare it on every use.
template <class T>
class InlineList : public std::vector<T> {
  using Base = std::vector<T>;

 public:
  InlineList() = default;
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;
  InlineList(InlineList&& o) noexcept : Base(std::move(static_cast<Base&>(o))) { o.Touch(); }
  InlineList& operator=(InlineList&& o) noexcept {
    static_cast<Base&>(*this) = std::move(static_cast<Base&>(o));
    Touch();
    o.Touch();
    return *this;
  }

#if QUARNEL_DEBUG_VIEWS
  void Touch() { ++generation_; }
  uint32_t Generation() const { return generation_; }
  const uint32_t* GenerationPtr() const { return &generation_; }

 private:
  uint32_t generation_ = 0;
#else
  void Touch() {}
  uint32_t Generation() const { return 0; }
#endif
};

// A list of records allocated one by one; no slot within the length is null.
template <class T>
using PtrList = std::vector<std::unique_ptr<T>>;

// Remembers the generation of the inline list an element view points into.
class ListGuard {
 public:
  ListGuard() = default;
#if QUARNEL_DEBUG_VIEWS
  template <class T>
  explicit ListGuard(const InlineList<T>* list) : gen_(list->GenerationPtr()), seen_(*gen_) {}
  void Check() const {
    if (gen_ != nullptr && *gen_ != seen_) Misuse("view used after its list moved its elements");
  }

 private:
  const uint32_t* gen_ = nullptr;
  uint32_t seen_ = 0;
#else
  template <class T>
  explicit ListGuard(const InlineList<T>*) {}
  void Check() const {}
#endif
};

}  // namespace quarnel::tdata
