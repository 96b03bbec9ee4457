// A binary min-heap over any list type H with Len(), Less(i, j),
// Swap(i, j), Push(x) and Pop(): Less decides which element comes out
// first. Every move goes through Swap, so the list can keep positions up to
// date.
#pragma once

#include <cstddef>
#include <utility>

namespace quarnel::priorityqueue::heap {

namespace detail {

template <typename H>
bool Up(H& h, size_t j) {
  bool moved = false;
  while (j > 0) {
    size_t i = (j - 1) / 2;
    if (!h.Less(j, i)) break;
    h.Swap(i, j);
    j = i;
    moved = true;
  }
  return moved;
}

// Sifts the element at i0 down within the first n; true when it moved.
template <typename H>
bool Down(H& h, size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (size_t j2 = j1 + 1; j2 < n && h.Less(j2, j1)) j = j2;
    if (!h.Less(j, i)) break;
    h.Swap(i, j);
    i = j;
  }
  return i > i0;
}

}  // namespace detail

// Builds the heap over the whole list.
template <typename H>
void Init(H& h) {
  size_t n = h.Len();
  for (size_t i = n / 2; i-- > 0;) detail::Down(h, i, n);
}

// Adds x and restores the heap.
template <typename H, typename X>
void Push(H& h, X x) {
  h.Push(std::move(x));
  detail::Up(h, h.Len() - 1);
}

// Removes and returns the first element. The heap must not be empty.
template <typename H>
auto Pop(H& h) {
  size_t n = h.Len() - 1;
  h.Swap(0, n);
  detail::Down(h, 0, n);
  return h.Pop();
}

// Restores the heap after the element at i changed its priority.
template <typename H>
void Fix(H& h, size_t i) {
  if (!detail::Down(h, i, h.Len())) detail::Up(h, i);
}

}  // namespace quarnel::priorityqueue::heap
