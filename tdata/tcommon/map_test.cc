/*
 * Pins down how maps behave as ordered lists of pairs: lookup, overwriting in place, removal, bulk
 * conversion, equality, and copies and moves between maps that may contain each other. A second
 * group runs the hash index against the map's own linear search and expects the same answers and
 * the same pair order. Several tests write to the underlying list directly, because the map's own
 * writers do not add a repeated key. Read-only tests mark the shared state first and then check
 * that refused writes left the content as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tdata/internal/test_support.h"
#include "tdata/tcommon/value.h"

namespace quarnel::tcommon {
namespace {

using tdata::kSharedAccess;

// Collects keys in list order, so comparing the result also checks the position of each pair.
std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> out;
  m.Range([&](std::string_view k, Value) {
    out.emplace_back(k);
    return true;
  });
  return out;
}

using Strings = std::vector<std::string>;

TEST(MapTest, EmptyKeysAreFoundWhateverTheirStorage) {
  auto m = NewMap();
  m->PutStr("a", "1");
  // A default string_view has a null data pointer while "" has a real one; both have length zero
  // and must name the same key.
  m->PutStr(std::string_view(), "empty");
  auto [v, found] = m->Get(std::string_view());
  ASSERT_TRUE(found);
  EXPECT_EQ(v.Str(), "empty");
  EXPECT_TRUE(m->Get("").second);
  EXPECT_FALSE(NewMap()->Get(std::string_view()).second);
}

TEST(MapTest, RemoveMovesTheLastPairIntoTheGap) {
  auto m = NewMap();
  m->PutStr("a", "1");
  m->PutStr("b", "2");
  m->PutStr("c", "3");
  EXPECT_FALSE(m->Remove("x"));
  EXPECT_EQ(Keys(*m), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(m->Remove("a"));
  // Removing "a" from a, b, c puts the last pair, c, into slot 0, so the order becomes c, b.
  // Removing "b", now the last pair, needs no such move.
  EXPECT_EQ(Keys(*m), (Strings{"c", "b"}));
  EXPECT_TRUE(m->Remove("b"));
  EXPECT_EQ(Keys(*m), (Strings{"c"}));
  EXPECT_EQ(m->Get("c").first.Str(), "3");
}

TEST(MapTest, RemoveIfKeepsOrderAndCapacity) {
  auto m = NewMap();
  for (const char* k : {"a", "b", "c", "d"}) m->PutStr(k, k);
  int i = 0;
  // The counter makes the predicate depend on its call order: it must run once per pair, front to
  // back, so that positions 1 and 3 (b and d) go.
  m->RemoveIf([&](std::string_view, Value) { return i++ % 2 == 1; });
  EXPECT_EQ(Keys(*m), (Strings{"a", "c"}));
  EXPECT_EQ(m->Get("c").first.Str(), "c");
  size_t cap = m->GetOrig()->capacity();
  m->RemoveIf([](std::string_view, Value) { return true; });
  EXPECT_EQ(m->Len(), 0);
  // Even when no pair is left, RemoveIf keeps the storage, whereas Clear gives it back.
  EXPECT_EQ(m->GetOrig()->capacity(), cap);
}

TEST(MapTest, PutKeepsPositionAndReplacesKind) {
  auto m = NewMap();
  m->PutEmptyMap("a").PutInt("x", 1);
  m->PutInt("b", 2);
  // Overwriting a nested map with text must replace the kind but leave the pair in slot 0, ahead
  // of "b".
  m->PutStr("a", "text");
  EXPECT_EQ(Keys(*m), (Strings{"a", "b"}));
  EXPECT_EQ(m->Get("a").first.Type(), ValueType::Str);
  Value e = m->PutEmpty("b");
  EXPECT_EQ(e.Type(), ValueType::Empty);
  EXPECT_EQ(Keys(*m), (Strings{"a", "b"}));

  // An existing value is handed back untouched, in contrast to PutEmpty, which resets it.
  auto [got, found] = m->GetOrPutEmpty("a");
  EXPECT_TRUE(found);
  EXPECT_EQ(got.Str(), "text");
  EXPECT_EQ(m->Len(), 2);
  auto [added, was] = m->GetOrPutEmpty("c");
  EXPECT_FALSE(was);
  EXPECT_EQ(added.Type(), ValueType::Empty);
  EXPECT_EQ(m->Len(), 3);
  EXPECT_EQ(m->GetOrig()->back().KeyStrindex, 0);
}

TEST(MapTest, EveryWriterRefusesReadOnly) {
  auto m = NewMap();
  m->PutStr("a", "1");
  m->GetState()->MarkReadOnly();
  // Refused although the key is absent: the read-only check comes before the search, so the
  // outcome does not depend on the content.
  EXPECT_MISUSE(m->Remove("absent"), kSharedAccess);
  EXPECT_MISUSE(m->PutStr("a", "2"), kSharedAccess);
  EXPECT_MISUSE(m->PutInt("new", 2), kSharedAccess);
  EXPECT_MISUSE(m->PutEmpty("a"), kSharedAccess);
  EXPECT_MISUSE(m->GetOrPutEmpty("a"), kSharedAccess);
  EXPECT_MISUSE(m->RemoveIf([](std::string_view, Value) { return true; }), kSharedAccess);
  EXPECT_MISUSE(m->EnsureCapacity(10), kSharedAccess);
  EXPECT_MISUSE(m->Clear(), kSharedAccess);
  EXPECT_MISUSE((void)m->FromRaw({}), kSharedAccess);
  EXPECT_MISUSE(m->Get("a").first.SetInt(1), kSharedAccess);
  EXPECT_EQ(m->Len(), 1);
  EXPECT_EQ(m->Get("a").first.Str(), "1");
}

TEST(MapTest, FromRawJoinsErrorsAndKeepsEntries) {
  auto m = NewMap();
  m->PutStr("old", "gone");
  // Plain::Map is walked in ascending key order, so the message for y comes before the one for z.
  // A value that cannot be converted leaves its key in place with an Empty value.
  Error err = m->FromRaw(Plain::Map{{"x", "text"}, {"y", Plain::Other("[]string")}, {"z", Plain::Other("struct {}")}});
  EXPECT_EQ(err.Message(), "<Invalid value type []string>; <Invalid value type struct {}>");
  EXPECT_EQ(m->Len(), 3);
  EXPECT_EQ(m->Get("x").first.Str(), "text");
  EXPECT_EQ(m->Get("y").first.Type(), ValueType::Empty);
  EXPECT_FALSE(m->Get("old").second);

  EXPECT_FALSE(m->FromRaw({}));
  EXPECT_EQ(m->Len(), 0);
  // Empty input still clears the old pairs and gives their storage back.
  EXPECT_EQ(m->GetOrig()->capacity(), 0u);
}

TEST(MapTest, RepeatedKeys) {
  auto m = NewMap();
  // Decoded data can repeat keys; build such a list directly.
  // Written on the heap: the tree's teardown must visit them.
  m->GetState()->GetArena().NoteHeapBlocks();
  auto& list = *m->GetOrig();
  list.resize(2);
  list[0].Key = "a";
  list[1].Key = "a";
  list[0].Value.Value.emplace<tdata::AnyValue::kIntValue>(1);
  list[1].Value.Value.emplace<tdata::AnyValue::kIntValue>(2);
  // With a=1 and a=2 in the list, a lookup stops at the first pair, while the conversion to a
  // plain map lets the later pair overwrite the earlier one.
  EXPECT_EQ(m->Get("a").first.Int(), 1);
  EXPECT_EQ(m->AsRaw().at("a").AsInt(), 2);
  EXPECT_EQ(m->Len(), 2);

  // Two pairs a=1 against {a: 1, b: 2}: equality is asked pair by pair.
  list[1].Value.Value.emplace<tdata::AnyValue::kIntValue>(1);
  auto other = NewMap();
  other->PutInt("a", 1);
  other->PutInt("b", 2);
  EXPECT_TRUE(m->Equal(*other));   // every pair of m is found in other
  EXPECT_FALSE(other->Equal(*m));  // b is not found in m
}

TEST(MapTest, EqualIgnoresOrder) {
  auto a = NewMap(), b = NewMap();
  a->PutInt("a", 1);
  a->PutInt("b", 2);
  b->PutInt("b", 2);
  b->PutInt("a", 1);
  EXPECT_TRUE(a->Equal(*b));
  b->PutInt("c", 3);
  EXPECT_FALSE(a->Equal(*b));
}

TEST(MapTest, CopyMoveAndCapacity) {
  auto a = NewMap(), b = NewMap();
  a->PutStr("k", "v");
  // Copying or moving a map onto itself must change nothing; a move that cleared its destination
  // first would lose the pair.
  a->CopyTo(*a);
  a->MoveTo(*a);
  EXPECT_EQ(a->Len(), 1);
  b->PutStr("x", "1");
  b->PutStr("y", "2");
  a->CopyTo(*b);
  EXPECT_EQ(Keys(*b), (Strings{"k"}));
  a->MoveTo(*b);
  EXPECT_EQ(a->Len(), 0);
  EXPECT_EQ(a->GetOrig()->capacity(), 0u);
  EXPECT_EQ(b->Get("k").first.Str(), "v");

  b->EnsureCapacity(10);
  EXPECT_EQ(b->GetOrig()->capacity(), 10u);
  b->EnsureCapacity(3);
  // A smaller request does not shrink the storage.
  EXPECT_EQ(b->GetOrig()->capacity(), 10u);
  b->Clear();
  EXPECT_EQ(b->Len(), 0);
  EXPECT_EQ(b->GetOrig()->capacity(), 0u);
}

TEST(MapTest, CopyOntoAMapThatHoldsTheSource) {
  auto outer = NewMap();
  auto inner = outer->PutEmptyMap("in");
  for (int i = 0; i < 5; ++i) inner.PutInt("k" + std::to_string(i), i);
  // The source list sits inside the only pair of the destination, so replacing that pair too early
  // would destroy what is being copied.
  inner.CopyTo(*outer);
  EXPECT_EQ(outer->Len(), 5);
  EXPECT_EQ(outer->Get("k4").first.Int(), 4);

  auto outer2 = NewMap();
  outer2->PutEmptyMap("in").PutStr("x", "y");
  // Moving has the same hazard: the source must be taken out before the outer map's pairs are
  // released.
  outer2->Get("in").first.Map().MoveTo(*outer2);
  EXPECT_EQ(Keys(*outer2), (Strings{"x"}));
}

TEST(MapTest, PutWithTextFromTheSameMap) {
  auto m = NewMap();
  for (const char* k : {"k0", "k1", "k2", "k3"}) m->PutStr(k, std::string("v-") + k);
  // A full list forces the next append to grow, which is what makes the borrowed key and text
  // below a real test.
  ASSERT_EQ(m->GetOrig()->size(), m->GetOrig()->capacity());
  // Key and text point into pairs that the growth moves (short texts live
  // inside the pairs themselves).
  std::string_view key = m->Get("k3").first.Str();
  std::string_view text = m->Get("k0").first.Str();
  m->PutStr(key, text);
  EXPECT_EQ(m->Len(), 5);
  EXPECT_EQ(m->Get("v-k3").first.Str(), "v-k0");

  // A value set from text inside the content it replaces.
  Value v = m->PutEmpty("nested");
  v.SetEmptyMap().PutStr("inner", "a text that is long enough to live on the heap");
  // The text belongs to the map that this very call releases, so it has to be copied before the
  // release.
  v.SetStr(v.Map().Get("inner").first.Str());
  EXPECT_EQ(v.Str(), "a text that is long enough to live on the heap");
}

TEST(MapTest, AllAndRangeStopEarly) {
  auto m = NewMap();
  for (const char* k : {"a", "b", "c"}) m->PutStr(k, k);
  int seen = 0;
  // The second call returns 2 < 2, which is false, so the walk ends there and "c" is not visited.
  m->Range([&](std::string_view, Value) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  std::string keys;
  for (auto [k, v] : m->All()) keys += std::string(k) + std::string(v.Str());
  EXPECT_EQ(keys, "aabbcc");
}

#if QUARNEL_DEBUG_VIEWS
TEST(MapTest, StaleValueViewIsCaught) {
  auto m = NewMap();
  m->PutStr("a", "1");
  Value v = m->Get("a").first;
  m->PutStr("b", "2");  // may move the pairs
  // Appending "b" marked the list as changed, so the guard taken with v no longer matches and the
  // write throws.
  EXPECT_THROW(v.SetStr("x"), MisuseError);
  Value w = m->Get("a").first;
  m->PutStr("b", "3");  // an overwrite moves nothing
  w.SetStr("ok");
  EXPECT_EQ(m->Get("a").first.Str(), "ok");
}
#endif

// The pairs as (key, int value) in list order; -1 for a value that is not an
// integer (a pair appended empty).
std::vector<std::pair<std::string, int64_t>> Pairs(const Map& m) {
  std::vector<std::pair<std::string, int64_t>> out;
  m.Range([&](std::string_view k, Value v) {
    out.emplace_back(std::string(k), v.Type() == ValueType::Int ? v.Int() : -1);
    return true;
  });
  return out;
}

// A pair appended as decoded data may hold it: a repeated key included.
void AppendRawPair(Map m, std::string_view key, int64_t v) {
  auto& kv = m.GetOrig()->emplace_back(&m.GetState()->GetArena());
  kv.Key.Assign(key, &m.GetState()->GetArena());
  kv.Value.Value.emplace<tdata::AnyValue::kIntValue>(v);
}

// The index against the map's own searches, on random maps with repeated
// keys and random writes, at lengths on both sides of the index threshold
// and crossing it while written.
TEST(MapIndexTest, MatchesTheMapsOwnSearches) {
  // The fixed seed gives the same sequence of keys and operations on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20261229);
  const size_t kLens[] = {
      0, 1, 5, MapIndex::kIndexedMapLen - 1, MapIndex::kIndexedMapLen, MapIndex::kIndexedMapLen + 1, 40, 300, 2000};
  for (size_t len : kLens) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "length " << len << ", round " << round);
      // Keys drawn from a space about the map's length: repeats are common.
      const size_t space = std::max<size_t>(2 * len, 4);
      auto key = [&] { return "k" + std::to_string(rng() % space); };
      // Both maps receive the same keys and values, but one is written through its own methods and
      // the other through the index.
      auto naive = NewMap(), indexed = NewMap();
      for (size_t i = 0; i < len; ++i) {
        std::string k = key();
        AppendRawPair(*naive, k, static_cast<int64_t>(i));
        AppendRawPair(*indexed, k, static_cast<int64_t>(i));
      }
      MapIndex index(*indexed);
      const int writes = static_cast<int>(len) + 40;
      for (int w = 0; w < writes; ++w) {
        std::string k = key();
        // Starting values are list positions below 2000, so written values from 100000 up cannot
        // be mistaken for an original one.
        const int64_t v = 100000 + w;
        switch (rng() % 4) {
          case 0: {
            auto [a, fa] = naive->Get(k);
            auto [b, fb] = index.Get(k);
            ASSERT_EQ(fa, fb) << k;
            if (fa) {
              ASSERT_EQ(a.Int(), b.Int()) << k;
            }
            break;
          }
          case 1:
            naive->PutEmpty(k).SetInt(v);
            index.PutEmpty(k).SetInt(v);
            break;
          case 2: {
            auto [a, fa] = naive->GetOrPutEmpty(k);
            auto [b, fb] = index.GetOrPutEmpty(k);
            ASSERT_EQ(fa, fb) << k;
            // The value is set just for a new pair; an existing pair must keep its old number,
            // which the later comparisons would reveal if it had changed.
            if (!fa) {
              a.SetInt(v);
              b.SetInt(v);
            }
            break;
          }
          case 3:
            // The text is replaced by an integer before the step ends, so the Int reads in the
            // lookup case always meet integers.
            naive->PutStr(k, "s");
            index.PutStr(k, "s");
            ASSERT_EQ(index.Get(k).first.Str(), "s");
            naive->PutInt(k, v);
            index.PutEmpty(k).SetInt(v);
            break;
        }
      }
      // Compares the full lists, so a pair appended in the wrong order or a write to a later
      // repeat shows up as well.
      EXPECT_EQ(Pairs(*indexed), Pairs(*naive));
    }
  }
}

TEST(MapIndexTest, RepeatedKeysWriteTheFirstPair) {
  auto m = NewMap();
  // k3 therefore sits at positions 3 and 23; a write through the index must reach position 3 and
  // leave 23 alone.
  for (int i = 0; i < 40; ++i) AppendRawPair(*m, "k" + std::to_string(i % 20), i);  // k0..k19 twice
  MapIndex index(*m);
  EXPECT_EQ(index.Get("k3").first.Int(), 3);
  index.PutEmpty("k3").SetInt(-5);
  EXPECT_EQ(index.GetOrPutEmpty("k19").first.Int(), 19);
  EXPECT_EQ(m->Len(), 40);
  auto pairs = Pairs(*m);
  EXPECT_EQ(pairs[3], (std::pair<std::string, int64_t>("k3", -5)));
  EXPECT_EQ(pairs[23], (std::pair<std::string, int64_t>("k3", 23)));
  index.PutEmpty("new").SetInt(7);
  EXPECT_EQ(m->Len(), 41);
  EXPECT_EQ(Pairs(*m).back(), (std::pair<std::string, int64_t>("new", 7)));
}

// A change of length made around the index (here a removal) is noticed:
// the table is built again rather than pointing past the end.
TEST(MapIndexTest, ChangeOfLengthOutsideRebuilds) {
  auto m = NewMap();
  for (int i = 0; i < 50; ++i) m->PutInt("k" + std::to_string(i), i);
  MapIndex index(*m);
  EXPECT_TRUE(index.Get("k49").second);
  ASSERT_TRUE(m->Remove("k0"));  // k49 moves into slot 0
  // Removal changed the length from 50 to 49, which no longer matches the number of pairs the
  // table was built for, so the lookup searches a new table.
  EXPECT_EQ(index.Get("k49").first.Int(), 49);
  EXPECT_FALSE(index.Get("k0").second);
  // The lookups above already brought the index to length 49, so this insert back to 50 is again a
  // visible change of length.
  m->PutInt("late", 1);
  EXPECT_EQ(index.Get("late").first.Int(), 1);
}

TEST(MapIndexTest, RefusesReadOnly) {
  auto m = NewMap();
  for (int i = 0; i < 30; ++i) m->PutInt("k" + std::to_string(i), i);
  m->GetState()->MarkReadOnly();
  MapIndex index(*m);
  // Lookups work on a read-only map because any table they build belongs to the index, not to the
  // tree.
  EXPECT_EQ(index.Get("k1").first.Int(), 1);
  EXPECT_MISUSE(index.PutEmpty("k1"), kSharedAccess);
  EXPECT_MISUSE(index.GetOrPutEmpty("x"), kSharedAccess);
  EXPECT_EQ(m->Len(), 30);
}

}  // namespace
}  // namespace quarnel::tcommon
