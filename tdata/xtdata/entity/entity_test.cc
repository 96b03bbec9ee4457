/*
 * Checks that entity references and resource attributes change together. The tests add entities
 * through EntityMap, then look at the outcome through two other views of the same resource, the
 * reference list and the attribute map. Those views are often taken before a change and read after
 * it, so the tests also depend on them following the live data. The last test marks the resource
 * read-only and expects writes to fail with nothing altered.
 */
#include "tdata/xtdata/entity/entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdata/internal/test_support.h"

namespace quarnel::xtdata::entity {
namespace {

using Keys = std::vector<std::string>;

Keys KeysOf(const tcommon::StringSlice& s) { return s.AsRaw(); }

TEST(Entity, PutEmptyAndAttributes) {
  auto res = tcommon::NewResource();
  res->Attributes().PutStr("host.name", "h1");
  EntityMap entities = ResourceEntities(*res);

  Entity pod = entities.PutEmpty("k8s.pod");
  pod.IdentifyingAttributes().PutStr("k8s.pod.uid", "uid-1");
  pod.DescriptiveAttributes().PutStr("k8s.pod.name", "name-1");
  pod.DescriptiveAttributes().PutStr("k8s.pod.name", "name-2");  // listed once, value replaced

  EntityRefSlice refs = ResourceEntityRefs(*res);
  ASSERT_EQ(refs.Len(), 1);
  EXPECT_EQ(refs.At(0).Type(), "k8s.pod");
  EXPECT_EQ(refs.At(0).GetOrig()->SchemaUrl, "");
  EXPECT_EQ(KeysOf(refs.At(0).IdKeys()), Keys{"k8s.pod.uid"});
  EXPECT_EQ(KeysOf(refs.At(0).DescriptionKeys()), Keys{"k8s.pod.name"});
  tcommon::Map attrs = res->Attributes();
  // Three entries: host.name, the pod uid and the pod name. The second PutStr of the name replaced
  // a value and added none.
  EXPECT_EQ(attrs.Len(), 3);
  EXPECT_EQ(attrs.Get("k8s.pod.uid").first.Str(), "uid-1");
  EXPECT_EQ(attrs.Get("k8s.pod.name").first.Str(), "name-2");

  // PutEmpty of an attribute lists the key and hands back its value.
  tcommon::Value v = pod.DescriptiveAttributes().PutEmpty("k8s.pod.ip");
  // The returned value refers to the stored attribute, so setting it here is visible through attrs
  // below.
  v.SetStr("10.0.0.1");
  EXPECT_EQ(KeysOf(refs.At(0).DescriptionKeys()), (Keys{"k8s.pod.name", "k8s.pod.ip"}));
  EXPECT_EQ(attrs.Get("k8s.pod.ip").first.Str(), "10.0.0.1");

  // A second entity of another type goes to the end of the list.
  entities.PutEmpty("k8s.node").IdentifyingAttributes().PutStr("k8s.node.uid", "n1");
  // Putting the pod again drops its attributes and moves it to the end, empty.
  Entity again = entities.PutEmpty("k8s.pod");
  // The list went from pod, node to node alone, then to node, pod. refs was taken before these
  // changes and still shows the current list.
  ASSERT_EQ(refs.Len(), 2);
  EXPECT_EQ(refs.At(0).Type(), "k8s.node");
  EXPECT_EQ(refs.At(1).Type(), "k8s.pod");
  EXPECT_TRUE(KeysOf(refs.At(1).IdKeys()).empty());
  EXPECT_TRUE(KeysOf(refs.At(1).DescriptionKeys()).empty());
  EXPECT_FALSE(attrs.Get("k8s.pod.uid").second);
  EXPECT_FALSE(attrs.Get("k8s.pod.name").second);
  EXPECT_FALSE(attrs.Get("k8s.pod.ip").second);
  EXPECT_EQ(attrs.Get("k8s.node.uid").first.Str(), "n1");
  // No entity lists host.name, so removing the pod leaves it in place.
  EXPECT_EQ(attrs.Get("host.name").first.Str(), "h1");
  // Uses the new handle, since the reference behind pod was removed by the second PutEmpty.
  again.IdentifyingAttributes().PutStr("k8s.pod.uid", "uid-2");
  EXPECT_EQ(KeysOf(refs.At(1).IdKeys()), Keys{"k8s.pod.uid"});
}

TEST(Entity, RemoveDuplicatesOfAType) {
  for (bool pooling : {false, true}) {
    SCOPED_TRACE(pooling);
    tdata::ScopedPooling scoped(pooling);
    auto res = tcommon::NewResource();
    tcommon::Map attrs = res->Attributes();
    // Built on the reference list itself, because EntityMap::PutEmpty removes an existing
    // reference of the type and so could not produce duplicates.
    EntityRefSlice refs = ResourceEntityRefs(*res);
    // Two references of one type made directly, with a node between them.
    auto first = refs.AppendEmpty();
    first.SetType("svc");
    first.IdKeys().Append("svc.id");
    auto node = refs.AppendEmpty();
    node.SetType("node");
    node.IdKeys().Append("shared");
    auto second = refs.AppendEmpty();
    second.SetType("svc");
    second.IdKeys().Append("svc.other");
    second.DescriptionKeys().Append("shared");
    attrs.PutStr("svc.id", "1");
    attrs.PutStr("svc.other", "2");
    attrs.PutStr("shared", "3");

    EXPECT_FALSE(ResourceEntities(*res).Remove("Svc"));  // exact match only
    EXPECT_EQ(refs.Len(), 3);
    EXPECT_EQ(attrs.Len(), 3);

    EXPECT_TRUE(ResourceEntities(*res).Remove("svc"));
    // Both svc references go; only the first one's keys leave the attributes.
    ASSERT_EQ(refs.Len(), 1);
    EXPECT_EQ(refs.At(0).Type(), "node");
    EXPECT_FALSE(attrs.Get("svc.id").second);
    EXPECT_TRUE(attrs.Get("svc.other").second);
    // The node and the second svc both list this key, but the first svc does not, so its value
    // stays.
    EXPECT_TRUE(attrs.Get("shared").second);
    EXPECT_FALSE(ResourceEntities(*res).Remove("svc"));
  }
}

// Removal does not check whether another entity lists the same key. Removing a takes the shared
// attribute away, while b goes on listing a key that has no value.
TEST(Entity, SharedKeyRemovedWithEitherEntity) {
  auto res = tcommon::NewResource();
  EntityMap entities = ResourceEntities(*res);
  entities.PutEmpty("a").IdentifyingAttributes().PutStr("shared", "x");
  entities.PutEmpty("b").DescriptiveAttributes().PutStr("shared", "x");
  EXPECT_TRUE(entities.Remove("a"));
  EXPECT_FALSE(res->Attributes().Get("shared").second);
  ASSERT_EQ(ResourceEntityRefs(*res).Len(), 1);
  EXPECT_EQ(KeysOf(ResourceEntityRefs(*res).At(0).DescriptionKeys()), Keys{"shared"});
}

TEST(Entity, ReadOnlyResource) {
  auto res = tcommon::NewResource();
  EntityMap entities = ResourceEntities(*res);
  Entity pod = entities.PutEmpty("k8s.pod");
  pod.IdentifyingAttributes().PutStr("k8s.pod.uid", "u");
  res->GetState()->MarkReadOnly();

  // The search for the type comes before any write, so an absent type returns false without
  // meeting the read-only check.
  EXPECT_FALSE(entities.Remove("absent"));  // nothing to change: no failure
  EXPECT_MISUSE(entities.Remove("k8s.pod"), tdata::kSharedAccess);
  EXPECT_MISUSE(entities.PutEmpty("k8s.node"), tdata::kSharedAccess);
  // The uid is already listed, so the key list needs no write and the failure comes from storing
  // the value. In the next line the name is not yet listed, and appending the key fails first.
  EXPECT_MISUSE(pod.IdentifyingAttributes().PutStr("k8s.pod.uid", "w"), tdata::kSharedAccess);
  EXPECT_MISUSE(pod.DescriptiveAttributes().PutStr("k8s.pod.name", "n"), tdata::kSharedAccess);
  EXPECT_MISUSE(pod.DescriptiveAttributes().PutEmpty("k8s.pod.name"), tdata::kSharedAccess);
  EXPECT_MISUSE(ResourceEntityRefs(*res).At(0).SetType("x"), tdata::kSharedAccess);

  // Nothing changed.
  EntityRefSlice refs = ResourceEntityRefs(*res);
  ASSERT_EQ(refs.Len(), 1);
  EXPECT_EQ(refs.At(0).Type(), "k8s.pod");
  EXPECT_EQ(KeysOf(refs.At(0).IdKeys()), Keys{"k8s.pod.uid"});
  EXPECT_TRUE(KeysOf(refs.At(0).DescriptionKeys()).empty());
  EXPECT_EQ(res->Attributes().Len(), 1);
  EXPECT_EQ(res->Attributes().Get("k8s.pod.uid").first.Str(), "u");
}

}  // namespace
}  // namespace quarnel::xtdata::entity
