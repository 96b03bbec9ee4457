/*
 * Checks the archive against an in-memory store by writing more generations than the ring has
 * slots, then looking files up. Archives built over the same store stand in for restarts, so what
 * one of them writes or takes out is seen by the next. The order of the blocks matters, since
 * later ones start from the keys that earlier ones left.
 */
#include "lumbra/fileconsumer/internal/archive/archive.h"

#include <gtest/gtest.h>

#include "lumbra/fileconsumer/fakes_test.h"

namespace quarnel::fileconsumer::archive {
namespace {

// Builds a generation whose records carry nothing but a fingerprint, which is what lookups go by.
fileset::Fileset<reader::Metadata> Gen(std::vector<std::string> fps) {
  fileset::Fileset<reader::Metadata> s;
  for (auto& f : fps) {
    auto m = std::make_unique<reader::Metadata>();
    m->fingerprint = std::make_shared<fingerprint::Fingerprint>(f);
    s.Add(std::move(m));
  }
  return s;
}

TEST(ArchiveTest, RingOfSlotsAndIndex) {
  testing::MemPersister p;
  // With three slots, the four writes below land in slots 0, 1, 2 and 0, so gen-d replaces gen-a.
  auto a = New(Context::Background(), Logger(), 3, &p);  // fresh store: index read fails, slot 0
  for (const char* f : {"gen-a", "gen-b", "gen-c", "gen-d"}) {
    auto g = Gen({f});
    a->WriteFiles(Context::Background(), g);
  }
  EXPECT_EQ(p.data["knownFilesArchiveIndex"], "0\n");  // slot 0 written again last
  EXPECT_NE(p.data["knownFiles0"].find("gen-d"), std::string::npos);
  EXPECT_NE(p.data["knownFiles2"].find("gen-c"), std::string::npos);

  // A restart continues after the stored index; found records leave the archive.
  auto b = New(Context::Background(), Logger(), 3, &p);
  auto found = b->FindFiles(Context::Background(), {std::make_shared<fingerprint::Fingerprint>("gen-b grown"),
                                                    std::make_shared<fingerprint::Fingerprint>("unknown")});
  ASSERT_EQ(found.size(), 2u);
  // Fatal on failure, because the next line dereferences the record.
  ASSERT_TRUE(found[0]);
  EXPECT_EQ(found[0]->fingerprint->Key(), "gen-b");
  EXPECT_FALSE(found[1]);
  auto again = b->FindFiles(Context::Background(), {std::make_shared<fingerprint::Fingerprint>("gen-b grown")});
  EXPECT_FALSE(again[0]);

  // A lowered ring size starts again at slot 0.
  auto c = New(Context::Background(), Logger(), 1, &p);
  auto g = Gen({"gen-e"});
  // Index 2 lies outside a ring of one slot.
  p.data["knownFilesArchiveIndex"] = "2\n";
  auto d = New(Context::Background(), Logger(), 1, &p);
  d->WriteFiles(Context::Background(), g);
  EXPECT_EQ(p.data["knownFilesArchiveIndex"], "0\n");
}

}  // namespace
}  // namespace quarnel::fileconsumer::archive
