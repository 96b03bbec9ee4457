/*
 * Checks the heap functions against a PriorityQueue of shared items. Build fills a queue from
 * value and priority pairs and orders it with heap::Init, and TopN drains it through heap::Pop
 * while checking the index stored in the items. The tests compare the drained order, change a
 * queue by Push and Fix, and look at Less directly, so a failure can be traced to the ordering or
 * to the position keeping.
 */
#include "internal/common/priorityqueue/priorityqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/common/priorityqueue/heap.h"

namespace quarnel::priorityqueue {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

template <typename P>
PriorityQueue<std::string, P> Build(const std::vector<std::pair<std::string, P>>& items) {
  PriorityQueue<std::string, P> q;
  for (const auto& [v, p] : items) {
    // The index has to match the slot the item is about to take, because the queue is filled here
    // without heap::Push.
    q.items.push_back(std::make_shared<QueueItem<std::string, P>>(v, p, static_cast<int64_t>(q.Len())));
  }
  heap::Init(q);
  return q;
}

// Pops up to n items, checking that each comes out with index -1 and that
// the ones left carry their positions.
template <typename P>
std::vector<std::pair<std::string, P>> TopN(PriorityQueue<std::string, P>& q, size_t n) {
  std::vector<std::pair<std::string, P>> out;
  while (q.Len() > 0 && out.size() < n) {
    auto item = heap::Pop(q);
    EXPECT_EQ(item->index, -1);
    for (size_t i = 0; i < q.Len(); ++i) EXPECT_EQ(q.items[i]->index, static_cast<int64_t>(i));
    out.emplace_back(item->value, item->priority);
  }
  return out;
}

TEST(PriorityQueueTest, TopNComesOutInDescendingPriority) {
  auto q = Build<int64_t>({{"a", 3}, {"b", 9}, {"c", 1}, {"d", 9}, {"e", 5}});
  auto top = TopN(q, 3);
  ASSERT_EQ(top.size(), 3u);
  // The two nines in either order, then the five.
  EXPECT_THAT((std::vector{top[0], top[1]}),
              UnorderedElementsAre(std::pair<std::string, int64_t>{"b", 9}, std::pair<std::string, int64_t>{"d", 9}));
  EXPECT_EQ(top[2], (std::pair<std::string, int64_t>{"e", 5}));
  EXPECT_EQ(q.Len(), 2u);

  // Asking for ten of four items shows that TopN stops at an empty queue, and -2 that negative
  // priorities sort last.
  auto all = Build<int64_t>({{"a", 3}, {"b", 7}, {"c", 1}, {"d", -2}});
  EXPECT_THAT(TopN(all, 10),
              ElementsAre(std::pair<std::string, int64_t>{"b", 7}, std::pair<std::string, int64_t>{"a", 3},
                          std::pair<std::string, int64_t>{"c", 1}, std::pair<std::string, int64_t>{"d", -2}));
}

TEST(PriorityQueueTest, PushAndFixKeepTheOrderAndPositions) {
  auto q = Build<double>({{"a", 1.5}, {"b", 0.5}});
  // The index 99 is deliberately wrong: the position check below passes only if Push overwrites it
  // with the real slot.
  heap::Push(q, std::make_shared<QueueItem<std::string, double>>("c", 4.0, 99));
  EXPECT_EQ(q.items[0]->value, "c");
  for (size_t i = 0; i < q.Len(); ++i) EXPECT_EQ(q.items[i]->index, static_cast<int64_t>(i));
  // Lower "c" below everything and re-sift it where it stands.
  auto c = q.items[0];
  // Changing the priority moves nothing by itself; until Fix runs, "c" still sits at the root with
  // 0.1 above 1.5 and 0.5.
  c->priority = 0.1;
  heap::Fix(q, static_cast<size_t>(c->index));
  std::vector<std::string> order;
  for (auto& [v, p] : TopN(q, 10)) order.push_back(v);
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
}

TEST(PriorityQueueTest, NaNIsNeitherGreaterNorSmaller) {
  PriorityQueue<std::string, double> q;
  q.items.push_back(std::make_shared<QueueItem<std::string, double>>("nan", std::nan(""), 0));
  q.items.push_back(std::make_shared<QueueItem<std::string, double>>("one", 1.0, 1));
  // Comparisons with NaN are false both ways, so Less ranks neither item first. The last check
  // shows that Less does hold for 2.0 before 1.0.
  EXPECT_FALSE(q.Less(0, 1));
  EXPECT_FALSE(q.Less(1, 0));
  EXPECT_TRUE(Build<double>({{"x", 2.0}, {"y", 1.0}}).Less(0, 1));
}

}  // namespace
}  // namespace quarnel::priorityqueue
