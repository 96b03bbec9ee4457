// Text: the text field of a record; Bytes: a byte field, the same storage.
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

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tdata/internal/arena.h"
#include "tdata/internal/lists.h"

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

  // Makes the text n long, keeping its first min(n, size) bytes, and gives
  // its bytes to write. In place when its own block is large enough; a new
  // block is at least twice the old capacity, so growing by appends copies
  // each byte a bounded number of times.
  char* Resize(size_t n, Arena* arena) {
    if (n >= kHeap) throw std::length_error("text longer than 2 GiB");
    if (n <= Capacity() && (arena != nullptr) != IsHeap()) {
      size_ = static_cast<uint32_t>(n);
      return const_cast<char*>(data_);
    }
    if (n == 0) {
      Release(arena);
      return nullptr;
    }
    size_t want = std::max(n, std::min<size_t>(2 * Capacity(), kHeap - 1));
    char* p;
    uint32_t cap;
    if (arena != nullptr) {
      p = static_cast<char*>(arena->Allocate(want));
      cap = static_cast<uint32_t>(want);
    } else {
      p = static_cast<char*>(std::malloc(want));
      if (p == nullptr) throw std::bad_alloc();
      cap = static_cast<uint32_t>(want) | kHeap;
    }
    if (size_ != 0) std::memcpy(p, data_, std::min<size_t>(n, size_));
    Release(arena);
    data_ = p;
    size_ = static_cast<uint32_t>(n);
    cap_ = cap;
    return p;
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

// A byte field: a Text whose bytes are read as uint8_t.
class Bytes {
 public:
  Bytes() = default;
  // A heap copy, for records outside a tree (tests, scratch records).
  explicit Bytes(std::span<const uint8_t> v) { Assign(v, nullptr); }

  std::span<const uint8_t> View() const { return {data(), size()}; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(text_.data()); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t operator[](size_t i) const { return data()[i]; }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.text_ == b.text_; }
  friend bool operator==(const Bytes& a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
  }

  void Borrow(const uint8_t* p, size_t n) { text_.Borrow(reinterpret_cast<const char*>(p), n); }
  void Assign(std::span<const uint8_t> v, Arena* arena) {
    text_.Assign(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), arena);
  }
  uint8_t* Resize(size_t n, Arena* arena) { return reinterpret_cast<uint8_t*>(text_.Resize(n, arena)); }
  void Release(Arena* arena) { text_.Release(arena); }

 private:
  Text text_;
};

// A list of texts (string-list fields): dest becomes a copy of src, the
// list and its texts written into `arena` (none: the heap).
inline void CopyTexts(ArenaVector<Text>& dest, const ArenaVector<Text>& src, Arena* arena) {
  if (&dest == &src) return;
  for (size_t i = src.size(); i < dest.size(); ++i) dest[i].Release(arena);
  dest.resize(src.size(), arena);
  for (size_t i = 0; i < src.size(); ++i) dest[i].Assign(src[i], arena);
}

// Gives the blocks of every text of the list back to `arena`, leaving the
// texts empty (the list keeps its length and storage).
inline void ReleaseTexts(ArenaVector<Text>& list, Arena* arena) {
  for (Text& t : list) t.Release(arena);
}

}  // namespace quarnel::tdata
