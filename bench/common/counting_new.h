// Replacement global allocation functions, every form (plain, array,
// nothrow, aligned; each delete), that defer to malloc and free and tell a
// counter of each block. The one source of a program that includes this
// header defines the counter's two functions:
//
//   #include "bench/common/counting_new.h"
//   namespace quarnel::countingnew {
//   void Allocated(void* p) noexcept { ... }  // after each allocation (nullptr: it failed)
//   void Freeing(void* p) noexcept { ... }    // before each block is freed (nullptr: none)
//   }
//
// The operators are defined here, not only declared: a program has them
// once, so no second source of it may include this header.
#pragma once

#include <cstdlib>
#include <new>

namespace quarnel::countingnew {

void Allocated(void* p) noexcept;
void Freeing(void* p) noexcept;

inline void* Allocate(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  Allocated(p);
  return p;
}

inline void* AllocateAligned(std::size_t n, std::align_val_t al) noexcept {
  std::size_t align = static_cast<std::size_t>(al);
  if (align < sizeof(void*)) align = sizeof(void*);
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = std::aligned_alloc(align, n == 0 ? align : (n + align - 1) / align * align);
  Allocated(p);
  return p;
}

inline void Free(void* p) noexcept {
  Freeing(p);
  std::free(p);
}

}  // namespace quarnel::countingnew

void* operator new(std::size_t n) {
  if (void* p = quarnel::countingnew::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = quarnel::countingnew::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return quarnel::countingnew::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return quarnel::countingnew::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  if (void* p = quarnel::countingnew::AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
  if (void* p = quarnel::countingnew::AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return quarnel::countingnew::AllocateAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return quarnel::countingnew::AllocateAligned(n, al);
}

void operator delete(void* p) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p) noexcept { quarnel::countingnew::Free(p); }
void operator delete(void* p, std::size_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { quarnel::countingnew::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { quarnel::countingnew::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { quarnel::countingnew::Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { quarnel::countingnew::Free(p); }
