/*
 * Covers the typed slices of numbers and strings and the slice of dynamic values: filtering,
 * appending by move, capacity, bounds, equality and bulk conversion. Capacity and data pointers
 * are inspected through the underlying list, to tell reused storage from new storage.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tdata/internal/test_support.h"
#include "tdata/tcommon/value.h"

namespace quarnel::tcommon {
namespace {

using tdata::kSharedAccess;

TEST(PrimitiveSliceTest, RemoveIfCompacts) {
  auto s = NewPrimitiveSlice<int64_t>();
  s->Append(1, 2, 3, 4);
  size_t cap = s->GetOrig()->capacity();
  s->RemoveIf([](int64_t v) { return v % 2 == 1; });
  // From 1, 2, 3, 4 the odd numbers go and the kept ones slide forward in order, within the same
  // storage.
  EXPECT_EQ(s->AsRaw(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(s->GetOrig()->capacity(), cap);
  s->RemoveIf([](int64_t) { return true; });
  EXPECT_EQ(s->Len(), 0);
}

TEST(PrimitiveSliceTest, MoveAndAppendTo) {
  auto src = NewPrimitiveSlice<int64_t>(), dest = NewPrimitiveSlice<int64_t>();
  src->Append(3, 4);
  dest->Append(1, 2);
  src->MoveAndAppendTo(*dest);
  EXPECT_EQ(dest->AsRaw(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(src->Len(), 0);
  // The source gives up its storage as well as its elements.
  EXPECT_EQ(src->GetOrig()->capacity(), 0u);

  // Into a list without storage, the storage itself changes hands.
  auto fresh = NewPrimitiveSlice<int64_t>();
  const int64_t* storage = dest->GetOrig()->data();
  dest->MoveAndAppendTo(*fresh);
  EXPECT_EQ(fresh->GetOrig()->data(), storage);
  // Appending a slice to itself does nothing; it does not double the four elements.
  fresh->MoveAndAppendTo(*fresh);
  EXPECT_EQ(fresh->Len(), 4);
}

TEST(PrimitiveSliceTest, CapacityCopyMove) {
  auto s = NewPrimitiveSlice<uint64_t>();
  s->EnsureCapacity(4);
  s->EnsureCapacity(10);
  EXPECT_EQ(s->GetOrig()->capacity(), 10u);
  s->EnsureCapacity(2);
  EXPECT_EQ(s->GetOrig()->capacity(), 10u);
  s->Append(7);
  s->CopyTo(*s);
  s->MoveTo(*s);
  EXPECT_EQ(s->AsRaw(), (std::vector<uint64_t>{7}));
  // Valid indexes run from 0 to Len() - 1, so 1 is already out of range here. Indexes are signed,
  // so a negative one is reported as given.
  EXPECT_MISUSE((void)s->At(1), "index out of range [1] with length 1");
  EXPECT_MISUSE(s->SetAt(-1, 0), "index out of range [-1] with length 1");

  auto ro = NewUInt64Slice();
  ro->Append(1, 2);
  ro->GetState()->MarkReadOnly();
  ro->CopyTo(*s);
  EXPECT_EQ(s->AsRaw(), (std::vector<uint64_t>{1, 2}));
  EXPECT_MISUSE(s->CopyTo(*ro), kSharedAccess);
  EXPECT_MISUSE(ro->Append(3), kSharedAccess);
  EXPECT_EQ(ro->Len(), 2);
}

TEST(PrimitiveSliceTest, FloatEquality) {
  auto a = NewFloat64Slice(), b = NewFloat64Slice();
  a->Append(std::nan(""));
  b->Append(std::nan(""));
  // Elements are compared as floating-point numbers, not as bits: NaN differs even from an
  // identical NaN, while 0.0 equals -0.0.
  EXPECT_FALSE(a->Equal(*b));
  a->FromRaw({0.0});
  b->FromRaw({-0.0});
  EXPECT_TRUE(a->Equal(*b));
  b->Append(1.0);
  EXPECT_FALSE(a->Equal(*b));
}

TEST(PrimitiveSliceTest, AllSeesAppendsDuringTheWalk) {
  auto s = NewPrimitiveSlice<std::string>();
  s->Append("a");
  std::string seen;
  for (auto [i, v] : s->All()) {
    seen += v;
    // The append may move the storage, so the walk must look up length and elements anew at each
    // step to reach "b".
    if (i == 0) s->Append("b");
  }
  EXPECT_EQ(seen, "ab");
}

TEST(SliceTest, FromRawJoinsErrors) {
  auto s = NewSlice();
  Error err = s->FromRaw(Plain::List{1, Plain::Other("[]string"), "x"});
  EXPECT_EQ(err.Message(), "<Invalid value type []string>");
  // The element that fails stays as an Empty value, so the later ones keep their positions.
  ASSERT_EQ(s->Len(), 3);
  EXPECT_EQ(s->At(0).Int(), 1);
  EXPECT_EQ(s->At(1).Type(), ValueType::Empty);
  EXPECT_EQ(s->At(2).Str(), "x");
  EXPECT_FALSE(s->FromRaw({}));
  EXPECT_EQ(s->GetOrig()->capacity(), 0u);
  EXPECT_TRUE(s->AsRaw().empty());
}

TEST(SliceTest, RemoveIfReleasesAndKeepsOrder) {
  auto s = NewSlice();
  const tdata::Arena& arena = s->GetState()->GetArena();
  // Reserving all three slots first keeps list growth out of the byte counts compared below.
  s->EnsureCapacity(3);
  s->AppendEmpty().SetStr("a");
  const size_t before_map = arena.BytesInUse();
  s->AppendEmpty().SetEmptyMap().PutInt("x", 1);
  s->AppendEmpty().SetStr("c");
  s->RemoveIf([](Value v) { return v.Type() == ValueType::Map; });
  EXPECT_EQ(s->AsRaw(), (Plain::List{"a", "c"}));
  // The map's record, its pairs and its key went back to the tree's memory;
  // only the text "c" was added.
  EXPECT_EQ(arena.BytesInUse(), before_map + tdata::Arena::ClassSize(tdata::Arena::ClassOf(1)));
}

TEST(SliceTest, CopyMoveAndBounds) {
  auto a = NewSlice(), b = NewSlice();
  a->AppendEmpty().SetInt(1);
  a->AppendEmpty().SetEmptyMap().PutStr("k", "v");
  a->CopyTo(*b);
  EXPECT_TRUE(a->Equal(*b));
  // The copy is deep: changing the nested map in b must not reach the one in a.
  b->At(1).Map().PutStr("k", "changed");
  EXPECT_FALSE(a->Equal(*b));
  a->MoveAndAppendTo(*b);
  EXPECT_EQ(b->Len(), 4);
  EXPECT_EQ(a->Len(), 0);
  EXPECT_MISUSE((void)b->At(4), "index out of range [4] with length 4");
  b->GetState()->MarkReadOnly();
  EXPECT_MISUSE(b->AppendEmpty(), kSharedAccess);
  EXPECT_MISUSE(b->At(0).SetInt(2), kSharedAccess);
  // The source is empty by now, yet the call is refused because the destination is read-only.
  EXPECT_MISUSE(a->MoveAndAppendTo(*b), kSharedAccess);
}

}  // namespace
}  // namespace quarnel::tcommon
