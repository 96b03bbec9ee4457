// The list containers that records use for their repeated fields, and the
// owning pointer of records held by pointer.
//
// Both put their memory where the tree's texts go: into the tree's arena
// when the mutating call is given it, otherwise onto the heap (records that
// are not part of a tree). A list grown with an arena moves into an arena
// block, and its old arena block goes back to that arena's free lists;
// grown without one it moves onto the heap. Destroying a list or a box runs
// the destructors of what it holds but gives arena blocks back to no one:
// the tree's arena frees its chunks at once when the tree goes. Inside a
// live tree, ReleaseBlocksX (records.gen.h) gives them back first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "internal/base/misuse.h"
#include "tdata/internal/arena.h"

namespace quarnel::tdata {

template <class T>
struct RecordOps;

// A growable array of T in an arena block or a heap block. The top bit of
// the capacity marks a heap block; a list without storage has capacity 0.
template <class T>
class ArenaVector {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(alignof(T) <= Arena::kAlign);

 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  ArenaVector() = default;
  ~ArenaVector() {
    DestroyAll();
    DropHeap();
  }
  ArenaVector(ArenaVector&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.Forget(); }
  ArenaVector& operator=(ArenaVector&& o) noexcept {
    if (this != &o) {
      DestroyAll();
      DropHeap();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.Forget();
    }
    return *this;
  }
  ArenaVector(const ArenaVector&) = delete;
  ArenaVector& operator=(const ArenaVector&) = delete;

  // The element access and editing calls keep std::vector's names: the
  // code over records (generated codecs, views, tests) was written against
  // them.
  // NOLINTBEGIN(readability-identifier-naming)
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_ & ~kHeap; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("list index out of range");
    return data_[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("list index out of range");
    return data_[i];
  }
  T& front() { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  // NOLINTEND(readability-identifier-naming)
  // True when the storage is an arena block (or there is none).
  bool InArena() const { return (cap_ & kHeap) == 0; }

  // NOLINTBEGIN(readability-identifier-naming)
  // Storage for at least n elements: exactly n when it has to grow.
  void reserve(size_t n, Arena* a = nullptr) {
    if (n <= capacity()) return;
    if (cap_ == 0 && a != nullptr && n < kHeap / sizeof(T)) {
      data_ = static_cast<T*>(a->Allocate(n * sizeof(T)));  // a first block: nothing to move
      cap_ = static_cast<uint32_t>(n);
      return;
    }
    Regrow(n, a);
  }
  // NOLINTEND(readability-identifier-naming)
  // Room for n more plain elements after the last one (exactly n more when
  // it has to grow), not yet part of the list: write them, then Grew(n).
  // The decoders fill packed lists this way, one reservation per list.
  [[gnu::always_inline]] T* Spare(size_t n, Arena* a = nullptr) requires std::is_trivially_copyable_v<T> {
    if (size_ + n <= capacity()) return data_ + size_;
    if (cap_ == 0 && a != nullptr && n < kHeap / sizeof(T)) {
      data_ = static_cast<T*>(a->Allocate(n * sizeof(T)));  // a first block: nothing to move
      cap_ = static_cast<uint32_t>(n);
      return data_;
    }
    Regrow(size_ + n, a);
    return data_ + size_;
  }
  // An empty list's first storage: `b`, an 8-byte block of the tree's arena
  // (from SmallBlocks); returns where the elements go.
  [[gnu::always_inline]] T* StartIn8(void* b) requires(std::is_trivially_copyable_v<T> && sizeof(T) <= 8) {
    data_ = static_cast<T*>(b);
    cap_ = static_cast<uint32_t>(8 / sizeof(T));
    return data_;
  }
  // Makes the n spare elements written after Spare part of the list.
  void Grew(size_t n) { size_ += static_cast<uint32_t>(n); }
  // NOLINTBEGIN(readability-identifier-naming)
  T& emplace_back(Arena* a = nullptr) {
    if (size_ == capacity()) Regrow(Grown(), a);
    T* p = ::new (static_cast<void*>(data_ + size_)) T();
    ++size_;
    return *p;
  }
  // Without an arena: an element made from u (a record list takes a heap
  // record this way).
  template <class U>
  requires(!std::is_convertible_v<U, Arena*> && std::is_constructible_v<T, U>) T& emplace_back(U&& u) {
    T v(std::forward<U>(u));
    push_back(std::move(v));
    return back();
  }
  void push_back(T&& v, Arena* a = nullptr) {
    if (size_ == capacity()) Regrow(Grown(), a);
    ::new (static_cast<void*>(data_ + size_)) T(std::move(v));
    ++size_;
  }
  void push_back(const T& v, Arena* a = nullptr) requires std::is_trivially_copyable_v<T> {
    T copy = v;  // v may live in the storage being replaced
    push_back(std::move(copy), a);
  }
  void resize(size_t n, Arena* a = nullptr) {
    if (n < size_) {
      for (size_t i = n; i < size_; ++i) data_[i].~T();
      size_ = static_cast<uint32_t>(n);
      return;
    }
    reserve(n, a);
    for (size_t i = size_; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T();
    size_ = static_cast<uint32_t>(n);
  }
  void pop_back() { data_[--size_].~T(); }
  // Destroys the elements; the storage stays.
  void clear() {
    DestroyAll();
    size_ = 0;
  }
  T* erase(const T* first, const T* last) {
    T* f = const_cast<T*>(first);
    T* l = const_cast<T*>(last);
    if (f == l) return f;
    T* w = f;
    for (T* r = l; r != end(); ++r, ++w) *w = std::move(*r);
    for (T* p = w; p != end(); ++p) p->~T();
    size_ = static_cast<uint32_t>(w - data_);
    return f;
  }
  T* erase(const T* pos) { return erase(pos, pos + 1); }
  // NOLINTEND(readability-identifier-naming)
  void swap(ArenaVector& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

  // Becomes a copy of n plain elements (p may point into this list).
  void Assign(const T* p, size_t n, Arena* a = nullptr) requires std::is_trivially_copyable_v<T> {
    if (p == data_ && n == size_) return;
    if (n > capacity()) {
      ArenaVector fresh;
      fresh.Regrow(n, a);
      if (n != 0) std::memcpy(fresh.data_, p, n * sizeof(T));
      fresh.size_ = static_cast<uint32_t>(n);
      fresh.swap(*this);
      fresh.Release(a);
      return;
    }
    if (n != 0) std::memmove(data_, p, n * sizeof(T));
    size_ = static_cast<uint32_t>(n);
  }
  // A heap copy of the elements, for records outside a tree (tests).
  ArenaVector& operator=(std::initializer_list<T> v) requires std::is_trivially_copyable_v<T> {
    Assign(v.begin(), v.size(), nullptr);
    return *this;
  }
  friend bool operator==(const ArenaVector& x, const ArenaVector& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

  // Destroys the elements and gives the storage back: an arena block to `a`
  // (the arena of the tree the list belongs to; none: left to the arena), a
  // heap block to the heap. The list is left without storage.
  void Release(Arena* a) {
    DestroyAll();
    if (!InArena()) {
      ::operator delete(data_);
    } else if (cap_ != 0 && a != nullptr) {
      a->Free(data_, cap_ * sizeof(T));
    }
    Forget();
  }

 private:
  static constexpr uint32_t kHeap = uint32_t{1} << 31;

  size_t Grown() const { return capacity() < 4 ? 4 : 2 * capacity(); }

  void Regrow(size_t n, Arena* a) {
    if (n >= kHeap / sizeof(T)) throw std::length_error("list too long");
    T* p;
    uint32_t cap;
    if (a != nullptr) {
      p = static_cast<T*>(a->Allocate(n * sizeof(T)));
      cap = static_cast<uint32_t>(n);
    } else {
      p = static_cast<T*>(::operator new(n * sizeof(T)));
      cap = static_cast<uint32_t>(n) | kHeap;
    }
    for (size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(p + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (!InArena()) {
      ::operator delete(data_);
    } else if (cap_ != 0 && a != nullptr) {
      a->Free(data_, cap_ * sizeof(T));
    }
    data_ = p;
    cap_ = cap;
  }
  void DestroyAll() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < size_; ++i) data_[i].~T();
    }
  }
  void DropHeap() {
    if (!InArena()) ::operator delete(data_);
  }
  void Forget() {
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

// An owning pointer to one record, in an arena block or on the heap (the
// low bit marks an arena block). An arena record is destroyed in place and
// its block left to the arena unless Release gives it back. A heap record
// is deleted by reset and the destructor, and goes through
// RecordOps<T>::Delete (to its pool with pooling on) by Recycle and Release.
template <class T>
class Box {
 public:
  using element_type = T;

  Box() = default;
  // Takes a heap record (from RecordOps<T>::New()).
  explicit Box(T* heap) : bits_(reinterpret_cast<uintptr_t>(heap)) {}
  // A zero record: in `a` when given, else from RecordOps<T>::New().
  static Box Make(Arena* a) {
    if (a == nullptr) return Box(RecordOps<T>::New());
    static_assert(alignof(T) <= Arena::kAlign);
    Box b;
    b.bits_ = reinterpret_cast<uintptr_t>(::new (a->Allocate(sizeof(T))) T()) | kArenaBit;
    return b;
  }
  // Takes a record already constructed in an arena block of its own size
  // class (RecordSlab).
  static Box OfArenaRecord(T* p) {
    Box b;
    b.bits_ = reinterpret_cast<uintptr_t>(p) | kArenaBit;
    return b;
  }
  Box(Box&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      reset();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() { reset(); }

  T* get() const { return reinterpret_cast<T*>(bits_ & ~kArenaBit); }
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }
  explicit operator bool() const { return bits_ != 0; }
  bool InArena() const { return (bits_ & kArenaBit) != 0; }

  void reset() {  // NOLINT(readability-identifier-naming): std::unique_ptr's name
    T* p = get();
    if (p == nullptr) return;
    if (InArena()) {
      p->~T();
    } else {
      delete p;
    }
    bits_ = 0;
  }
  void Recycle() { Release(nullptr); }
  // As Recycle, and an arena record's block goes back to `a` (the arena of
  // the tree the record belongs to).
  void Release(Arena* a) {
    T* p = get();
    if (p == nullptr) return;
    if (InArena()) {
      p->~T();
      if (a != nullptr) a->Free(p, sizeof(T));
    } else {
      RecordOps<T>::Delete(p, true);
    }
    bits_ = 0;
  }

 private:
  static constexpr uintptr_t kArenaBit = 1;
  uintptr_t bits_ = 0;
};

// The first blocks of the small number lists of a pointer list's records
// (a sample's indices, values and timestamps: mostly one value each), 8
// bytes each, taken from one block reserved when the list is sized instead
// of one allocation per list. Each is an 8-byte block of the arena like one
// allocated alone, so a list that grows gives it back as usual. Past the
// reserved count a block is allocated; Release gives back the ones not taken.
// The run shares the block of the records (RecordSlab::Reserve) when there
// is one.
class SmallBlocks {
 public:
  static constexpr size_t kBlock = 8;

  void Reserve(size_t n, Arena* a) {
    if (a == nullptr || n == 0) return;
    next_ = static_cast<uint8_t*>(a->Allocate(n * kBlock));
    end_ = next_ + n * kBlock;
  }
  // The run is [begin, end), part of a block already taken.
  void Assign(uint8_t* begin, uint8_t* end) {
    next_ = begin;
    end_ = end;
  }
  [[gnu::always_inline]] void* Take(Arena* a) {
    if (next_ == end_) [[unlikely]]
      return a->Allocate(kBlock);
    void* p = next_;
    next_ += kBlock;
    return p;
  }
  // Gives the blocks not taken back to the arena's free lists, in pieces of
  // the largest 8-byte class.
  void Release(Arena* a) {
    if (a == nullptr) return;
    constexpr size_t kPiece = 128;
    for (; end_ - next_ >= static_cast<ptrdiff_t>(kPiece); next_ += kPiece) a->Free(next_, kPiece);
    if (next_ != end_) a->Free(next_, static_cast<size_t>(end_ - next_));
    next_ = end_;
  }

 private:
  uint8_t* next_ = nullptr;
  uint8_t* end_ = nullptr;
};

// The records of one pointer list taken from one arena block: a decoder
// that has counted a list's elements reserves their blocks at once instead
// of one allocation per record. Each record spans a block of its own size
// class, so it is destroyed and given back (Box::Release) like a record made
// alone. Past the reserved count, or without an arena, records are made one
// by one (Box::Make).
template <class T>
class RecordSlab {
 public:
  // With `blocks`, the same allocation also holds their run: `lists`
  // blocks per record.
  void Reserve(size_t n, Arena* a, SmallBlocks* blocks = nullptr, size_t lists = 0) {
    if (a == nullptr || n < 2) {
      if (blocks != nullptr) blocks->Reserve(n * lists, a);
      return;
    }
    const size_t stride = Arena::BlockSize(sizeof(T));
    const size_t run = blocks != nullptr ? n * lists * SmallBlocks::kBlock : 0;
    next_ = static_cast<uint8_t*>(a->Allocate(n * stride + run));
    end_ = next_ + n * stride;
    stride_ = stride;
    if (blocks != nullptr) blocks->Assign(end_, end_ + run);
  }
  [[gnu::always_inline]] Box<T> Make(Arena* a) {
    if (next_ == end_) return Box<T>::Make(a);
    T* p = ::new (static_cast<void*>(next_)) T();
    next_ += stride_;
    return Box<T>::OfArenaRecord(p);
  }

 private:
  uint8_t* next_ = nullptr;
  uint8_t* end_ = nullptr;
  size_t stride_ = 0;
};

// A list that stores its records inline. Views of its elements point into the
// storage, so anything that may move or reorder the elements bumps the list's
// generation; with QUARNEL_DEBUG_VIEWS element views compare it on every use.
template <class T>
class InlineList : public ArenaVector<T> {
  using Base = ArenaVector<T>;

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

// A list of records held by pointer, so that views of its elements survive
// growth; no slot within the length is null.
template <class T>
using PtrList = ArenaVector<Box<T>>;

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
