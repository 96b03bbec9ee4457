/*
 * Fills builders, hands their storage to maps, and checks what each side holds afterwards. The
 * cases follow the storage itself: capacity that must survive the move, duplicates that stay in
 * place, and a refused handover that changes nothing. The last test needs debug views, which throw
 * when a stale Value is used.
 */
#include "tdata/xtdata/map_builder.h"

#include <gtest/gtest.h>

#include "tdata/internal/test_support.h"

namespace quarnel::xtdata {
namespace {

TEST(MapBuilder, IntoMapReplacesPairsWithoutCopy) {
  auto m = tcommon::NewMap();
  for (int i = 0; i < 5; ++i) m->PutInt("old" + std::to_string(i), i);

  MapBuilder b;
  b.EnsureCapacity(3);
  EXPECT_EQ(b.Cap(), 3);
  b.AppendEmpty("a").SetStr("first");
  b.AppendEmpty("b").SetInt(2);
  b.AppendEmpty("a").SetBool(true);  // no search: a second pair with key a
  EXPECT_EQ(b.Cap(), 3);             // no growth after the exact reservation
  b.UnsafeIntoMap(*m);

  ASSERT_EQ(m->Len(), 3);
  EXPECT_EQ(m->GetOrig()->capacity(), 3u);
  const auto& pairs = *m->GetOrig();
  EXPECT_EQ(pairs[0].Key, "a");
  EXPECT_EQ(pairs[1].Key, "b");
  EXPECT_EQ(pairs[2].Key, "a");
  // Get returns the first of the two pairs with key a, so the Bool added later stays in the list
  // but is not found.
  EXPECT_EQ(m->Get("a").first.Str(), "first");
  EXPECT_EQ(m->Get("b").first.Int(), 2);
  EXPECT_TRUE(m->Get("old0").second == false);
  for (const auto& kv : pairs) EXPECT_EQ(kv.KeyStrindex, 0);

  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0);

  // The builder can be filled again; the map is not affected.
  b.AppendEmpty("c").SetDouble(1.5);
  EXPECT_EQ(m->Len(), 3);
  auto m2 = tcommon::NewMap();
  b.UnsafeIntoMap(*m2);
  EXPECT_EQ(m2->Get("c").first.Double(), 1.5);
}

TEST(MapBuilder, EnsureCapacity) {
  MapBuilder b;
  EXPECT_EQ(b.Cap(), 0);
  // A count of zero or less returns before the cast to size_t, where -1 would become a huge
  // request.
  b.EnsureCapacity(-1);
  b.EnsureCapacity(0);
  EXPECT_EQ(b.Cap(), 0);
  b.AppendEmpty("x").SetStr("kept");
  b.EnsureCapacity(7);
  EXPECT_EQ(b.Cap(), 7);
  EXPECT_EQ(b.Len(), 1);
  b.EnsureCapacity(4);  // never shrinks
  EXPECT_EQ(b.Cap(), 7);
  auto m = tcommon::NewMap();
  b.UnsafeIntoMap(*m);
  EXPECT_EQ(m->Get("x").first.Str(), "kept");
}

TEST(MapBuilder, ReadOnlyMapRefused) {
  auto m = tcommon::NewMap();
  m->PutStr("k", "v");
  m->GetState()->MarkReadOnly();
  MapBuilder b;
  b.AppendEmpty("a").SetStr("x");
  EXPECT_MISUSE(b.UnsafeIntoMap(*m), tdata::kSharedAccess);
  EXPECT_EQ(b.Len(), 1);
  ASSERT_EQ(m->Len(), 1);
  EXPECT_EQ(m->Get("k").first.Str(), "v");
  // The builder still holds its pairs and can hand them to another map.
  auto other = tcommon::NewMap();
  b.UnsafeIntoMap(*other);
  EXPECT_EQ(other->Get("a").first.Str(), "x");
}

TEST(MapBuilder, ValuesAreAlwaysWritable) {
  MapBuilder b;
  tcommon::Value v = b.AppendEmpty("m");
  EXPECT_FALSE(v.GetState()->IsReadOnly());
  auto inner = v.SetEmptyMap();
  inner.PutStr("nested", "yes");
  auto m = tcommon::NewMap();
  // The nested map was built on the builder's state, so this also checks that its memory stays
  // alive through the handover.
  b.UnsafeIntoMap(*m);
  EXPECT_EQ(m->Get("m").first.Map().Get("nested").first.Str(), "yes");
}

#if QUARNEL_DEBUG_VIEWS
TEST(MapBuilder, StaleValueViewsAreCaught) {
  MapBuilder b;
  tcommon::Value grown = b.AppendEmpty("a");
  b.EnsureCapacity(100);
  EXPECT_MISUSE(grown.SetStr("x"), "view used after its list moved its elements");

  // This append fits the 100 reserved places and moves nothing, so only the handover can make the
  // view stale.
  tcommon::Value handed = b.AppendEmpty("b");
  auto m = tcommon::NewMap();
  b.UnsafeIntoMap(*m);
  EXPECT_MISUSE(handed.SetStr("x"), "view used after its list moved its elements");
}
#endif

}  // namespace
}  // namespace quarnel::xtdata
