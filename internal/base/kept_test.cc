#include "internal/base/kept.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// A record of several kept things tells its room itself.
struct Pair {
  std::string a, b;
  size_t KeptRoom() const { return a.capacity() + b.capacity(); }
};

TEST(KeptTest, RoomPastTheBoundIsGivenBackWhenTheUseEnds) {
  Kept<std::string> kept;
  {
    auto s = kept.Take();
    s->assign(kKeptCapacity, 'x');  // exactly the bound: kept
  }
  EXPECT_GE(kept.Peek().capacity(), kKeptCapacity);
  {
    auto s = kept.Take();
    s->assign(4 * kKeptCapacity, 'x');
    EXPECT_EQ(s->size(), 4 * kKeptCapacity);  // whole while in use
  }
  EXPECT_LT(kept.Peek().capacity(), kKeptCapacity);
  EXPECT_TRUE(kept.Peek().empty());
}

TEST(KeptTest, NestedUsesShareTheValueUntilTheOutermostEnds) {
  Kept<std::vector<uint64_t>> kept;
  auto outer = kept.Take();
  {
    auto inner = kept.Take();
    EXPECT_EQ(&*inner, &*outer);
    inner->resize(kKeptCapacity);  // 8 bytes each: past the bound
  }
  EXPECT_EQ(outer->size(), kKeptCapacity);  // still there for the outer use
}

TEST(KeptTest, RoomIsMeasuredInBytes) {
  std::vector<uint64_t> v;
  v.reserve(100);
  EXPECT_EQ(KeptRoom(v), v.capacity() * sizeof(uint64_t));
  Kept<Pair> kept;
  {
    auto p = kept.Take();
    p->a.assign(kKeptCapacity / 2 + 1, 'a');
    p->b.assign(kKeptCapacity / 2 + 1, 'b');  // neither alone is past the bound, both are
  }
  EXPECT_TRUE(kept.Peek().a.empty());
  EXPECT_TRUE(kept.Peek().b.empty());
}

// What a pool applies to each value given back to it: the rule of a use's end.
TEST(KeptTest, AValueGivenBackKeepsItsRoomUpToTheBound) {
  struct Case {
    size_t a, b;
    bool kept;
  } cases[] = {{kKeptCapacity - 64, 0, true}, {kKeptCapacity / 2 + 1, kKeptCapacity / 2 + 1, false}, {0, 0, true}};
  for (const Case& c : cases) {
    Pair p;
    p.a.assign(c.a, 'a');
    p.b.assign(c.b, 'b');
    GiveBackRoom(p);
    EXPECT_EQ(p.a.size(), c.kept ? c.a : 0) << c.a << " + " << c.b;
    EXPECT_LE(KeptRoom(p), kKeptCapacity) << c.a << " + " << c.b;
  }
}

}  // namespace
}  // namespace quarnel
