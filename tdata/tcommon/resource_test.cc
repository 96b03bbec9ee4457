/*
 * Exercises moving and copying of the resource and instrumentation scope views: fields, attributes
 * and attached records must travel together, and a read-only side must refuse writes. Each test
 * runs twice, with pooling on and off, because released memory may take a different path in the
 * two modes.
 */
#include "tdata/tcommon/resource.h"

#include <gtest/gtest.h>

#include "tdata/internal/test_support.h"

namespace quarnel::tcommon {
namespace {

class ResourceScopeTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a fixture member, the setting takes effect before the test body creates its records and
  // ends after the body's records are destroyed.
  tdata::ScopedPooling pooling_{GetParam()};
};

TEST_P(ResourceScopeTest, ResourceMoveTo) {
  auto src = NewResource(), dest = NewResource();
  src->Attributes().PutStr("a", "1");
  src->Attributes().PutStr("b", "2");
  src->SetDroppedAttributesCount(3);
  // A heap record written into the tree directly: its teardown must visit them.
  src->GetState()->GetArena().NoteHeapBlocks();
  src->GetOrig()->EntityRefs.emplace_back(tdata::NewEntityRef());
  dest->Attributes().PutStr("old", "x");

  src->MoveTo(*src);
  EXPECT_EQ(src->Attributes().Len(), 2);

  src->MoveTo(*dest);
  EXPECT_EQ(src->Attributes().Len(), 0);
  EXPECT_EQ(src->DroppedAttributesCount(), 0u);
  EXPECT_EQ(dest->Attributes().Len(), 2);
  // A move replaces the destination's attributes rather than merging into them.
  EXPECT_FALSE(dest->Attributes().Get("old").second);
  EXPECT_EQ(dest->DroppedAttributesCount(), 3u);
  EXPECT_EQ(dest->GetOrig()->EntityRefs.size(), 1u);
}

TEST_P(ResourceScopeTest, ScopeCopyTo) {
  auto src = NewInstrumentationScope(), dest = NewInstrumentationScope();
  src->SetName("lib");
  src->SetVersion("1.0");
  src->Attributes().PutStr("a", "1");
  src->Attributes().PutInt("b", 2);
  // The destination starts with three attributes and the source has two, so the copy must also
  // shrink the list.
  for (const char* k : {"x", "y", "z"}) dest->Attributes().PutStr(k, k);
  src->GetState()->MarkReadOnly();
  src->CopyTo(*dest);
  EXPECT_EQ(dest->Name(), "lib");
  EXPECT_EQ(dest->Version(), "1.0");
  ASSERT_EQ(dest->Attributes().Len(), 2);
  std::string walked;
  for (auto [k, v] : dest->Attributes().All()) walked += std::string(k) + v.AsString();
  EXPECT_EQ(walked, "a1b2");

  EXPECT_MISUSE(src->SetName("x"), tdata::kSharedAccess);
  EXPECT_MISUSE(src->MoveTo(*dest), tdata::kSharedAccess);
  // A writable source is not enough: the destination is checked too, and both names stay "lib".
  EXPECT_MISUSE(dest->MoveTo(*src), tdata::kSharedAccess);
  EXPECT_MISUSE(dest->CopyTo(*src), tdata::kSharedAccess);
  EXPECT_EQ(src->Name(), "lib");
  EXPECT_EQ(dest->Name(), "lib");
}

// The suffix appears in the test names, as in Pooling/ResourceScopeTest.ScopeCopyTo/On.
INSTANTIATE_TEST_SUITE_P(Pooling, ResourceScopeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quarnel::tcommon
