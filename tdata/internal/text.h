// Text: the text field of a record.
//
// A pointer and a length into one of three places:
//   - memory the tree holds but did not write (a received request body the
//     decoder kept with Arena::Hold): borrowed, read-only (capacity 0);
//   - a block of the tree's arena (capacity = the block's size as asked);
//   - a heap block the text owns, for records that are not part of a tree
//     (written with no arena).
// Writing copies: into the block in place when it is the text's own and
// large enough, otherwise into a new block, and the old arena block goes
// back to the arena's free lists. Dropping a tree frees no text by text: its
// arena's chunks go at once; only heap blocks are freed one by one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tdata/internal/arena.h"

namespace quarnel::tdata {

class Text {
 public:
  Text() = default;
  ~Text() { DropHeap(); }
  Text(Text&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.Forget(); }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      DropHeap();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.Forget();
    }
    return *this;
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  // A heap copy, for records outside a tree (tests, scratch records); code
  // that writes into a tree uses Assign with the tree's arena.
  explicit Text(std::string_view v) { Assign(v, nullptr); }
  Text& operator=(std::string_view v) {
    Assign(v, nullptr);
    return *this;
  }

  std::string_view View() const { return {data_, size_}; }
  operator std::string_view() const { return View(); }  // NOLINT: a text reads as a view
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const Text& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const Text& a, const Text& b) { return a.View() == b.View(); }

  // Points at memory that outlives the text (held by the tree's arena).
  void Borrow(const char* p, size_t n) {
    DropHeap();
    data_ = p;
    size_ = static_cast<uint32_t>(n);
    cap_ = 0;
  }

  // Copies v in: into `arena` when given, else onto the heap. v may point
  // into this text.
  void Assign(std::string_view v, Arena* arena) {
    const size_t n = v.size();
    if (n >= kHeap) throw std::length_error("text longer than 2 GiB");
    if (n <= Capacity() && (arena != nullptr) != IsHeap()) {
      if (n != 0) std::memmove(const_cast<char*>(data_), v.data(), n);
      size_ = static_cast<uint32_t>(n);
      return;
    }
    if (n == 0) {
      Release(arena);
      return;
    }
    char* p;
    uint32_t cap;
    if (arena != nullptr) {
      p = static_cast<char*>(arena->Allocate(n));
      cap = static_cast<uint32_t>(n);
    } else {
      p = static_cast<char*>(std::malloc(n));
      if (p == nullptr) throw std::bad_alloc();
      cap = static_cast<uint32_t>(n) | kHeap;
    }
    std::memcpy(p, v.data(), n);
    Release(arena);
    data_ = p;
    size_ = static_cast<uint32_t>(n);
    cap_ = cap;
  }

  // Back to empty. An arena block goes to `arena`'s free lists when given
  // (it must be the arena of the tree the text belongs to); a heap block is
  // freed.
  void Release(Arena* arena) {
    if (IsHeap()) {
      std::free(const_cast<char*>(data_));
    } else if (cap_ != 0 && arena != nullptr) {
      arena->Free(const_cast<char*>(data_), cap_);
    }
    Forget();
  }

 private:
  static constexpr uint32_t kHeap = uint32_t{1} << 31;

  bool IsHeap() const { return (cap_ & kHeap) != 0; }
  size_t Capacity() const { return cap_ & ~kHeap; }
  void DropHeap() {
    if (IsHeap()) std::free(const_cast<char*>(data_));
  }
  void Forget() {
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }

  const char* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: borrowed or empty; the top bit: a heap block
};

}  // namespace quarnel::tdata
