// A list of prioritised items that a binary heap (heap.h) runs over; the
// item of highest priority sits at position 0. Users pick the N items of
// highest priority out of a scrape:
//
//   PriorityQueue<Row, int64_t> q;
//   for (...) q.items.push_back(std::make_shared<QueueItem<Row, int64_t>>(row, cost, q.Len()));
//   heap::Init(q);
//   while (q.Len() > 0 && taken < n) auto item = heap::Pop(q);   // descending priority
//
// Items of equal priority come out in the order the sifting leaves them,
// which is neither insertion order nor stable. With floating-point
// priorities a NaN is never greater than anything and nothing is greater
// than a NaN.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace quarnel::priorityqueue {

template <typename V, typename P>
struct QueueItem {
  V value;
  P priority;
  // The item's current position in the list; -1 once it has been popped.
  int64_t index = 0;

  QueueItem(V v, P p, int64_t i) : value(std::move(v)), priority(std::move(p)), index(i) {}
};

template <typename V, typename P>
class PriorityQueue {
 public:
  using Item = std::shared_ptr<QueueItem<V, P>>;

  // The list; position 0 holds an item of highest priority once the heap is
  // built.
  std::vector<Item> items;

  size_t Len() const { return items.size(); }
  // True when the priority at i is greater than the one at j.
  bool Less(size_t i, size_t j) const { return items[j]->priority < items[i]->priority; }
  void Swap(size_t i, size_t j) {
    std::swap(items[i], items[j]);
    items[i]->index = static_cast<int64_t>(i);
    items[j]->index = static_cast<int64_t>(j);
  }
  // Appends the item at the end, its index the former length (the heap
  // then sifts it up).
  void Push(Item item) {
    item->index = static_cast<int64_t>(items.size());
    items.push_back(std::move(item));
  }
  // Removes and returns the last item with index -1 (the heap has moved the
  // top there). Only called on a non-empty list.
  Item Pop() {
    Item item = std::move(items.back());
    items.pop_back();
    item->index = -1;
    return item;
  }
};

}  // namespace quarnel::priorityqueue
