/*
 * Drives a Tracker by hand, without a polling task or real log files, and checks where a closed
 * file's record can be found as it ages. Records enter through LoadMetadata, and each EndPoll
 * moves them one generation on. Unmatched files are queued with AddUnmatched and paired with
 * archived records by LookupArchive.
 */
#include "lumbra/fileconsumer/internal/tracker/tracker.h"

#include <gtest/gtest.h>

#include "lumbra/fileconsumer/fakes_test.h"

namespace quarnel::fileconsumer::tracker {
namespace {

// The observed time is left unset, so a lookup that passes {} as the time matches such a record.
reader::MetadataPtr Meta(std::string fp, std::string path = {}) {
  auto m = std::make_unique<reader::Metadata>();
  m->fingerprint = std::make_shared<fingerprint::Fingerprint>(std::move(fp));
  m->last_observed_path = std::move(path);
  return m;
}

TEST(TrackerTest, ClosedRecordsAgeIntoTheArchiveAfterTwoMorePolls) {
  testing::MemPersister p;
  Tracker t(Context::Background(), component::TelemetrySettings{}, 4, 3, &p);
  std::vector<reader::MetadataPtr> load;
  load.push_back(Meta("first file"));
  t.LoadMetadata(std::move(load));
  EXPECT_EQ(t.GetMetadata().size(), 1u);
  t.EndPoll(Context::Background());  // generation 1
  t.EndPoll(Context::Background());  // generation 2
  // Testing count first keeps operator[] from inserting the key it looks for.
  EXPECT_FALSE(p.data.count("knownFiles0") && p.data["knownFiles0"].find("first file") != std::string::npos);
  t.EndPoll(Context::Background());  // written to the archive
  EXPECT_TRUE(t.GetMetadata().empty());
  // The fingerprint extends the stored one, yet nothing is found: this lookup covers the
  // generations in memory, not the archive.
  EXPECT_FALSE(t.GetClosedFile(std::make_shared<fingerprint::Fingerprint>("first file and more")));
  // Found again through the archive as an unmatched file.
  int fd = ::open("/dev/null", O_RDONLY);
  t.AddUnmatched(reader::File(fd, "/dev/null"), std::make_shared<fingerprint::Fingerprint>("first file and more"));
  auto found = t.LookupArchive(Context::Background());
  ASSERT_EQ(found.archived.size(), 1u);
  ASSERT_TRUE(found.archived[0]);
  EXPECT_EQ(found.archived[0]->fingerprint->Key(), "first file");
}

TEST(TrackerTest, ReuseByPathAndTimeMovesRecordsToTheNewestGeneration) {
  Tracker t(Context::Background(), component::TelemetrySettings{}, 4, 0, nullptr);
  std::vector<reader::MetadataPtr> load;
  load.push_back(Meta("a", "/x/a.log"));
  t.LoadMetadata(std::move(load));
  t.EndPoll(Context::Background());  // now in generation 1
  // Starts as true so that the false expected below must have been written by a call.
  bool closed = true;
  EXPECT_FALSE(t.TryReuseByPathMtime("", {}, &closed));
  EXPECT_FALSE(t.TryReuseByPathMtime("/x/b.log", {}, &closed));
  EXPECT_TRUE(t.TryReuseByPathMtime("/x/a.log", {}, &closed));
  EXPECT_FALSE(closed);
  t.EndPoll(Context::Background());
  // Left in generation 1, the record would have reached 2 and then dropped out here.
  t.EndPoll(Context::Background());  // moved back to generation 0, so still known after two polls
  EXPECT_EQ(t.GetMetadata().size(), 1u);
}

TEST(TrackerTest, DuplicateUnmatchedFilesAreSkipped) {
  Tracker t(Context::Background(), component::TelemetrySettings{}, 4, 0, nullptr);
  // Equal fingerprints count as one file whatever the paths, and the first one added is kept.
  t.AddUnmatched(reader::File(::open("/dev/null", O_RDONLY), "/a"), std::make_shared<fingerprint::Fingerprint>("same"));
  t.AddUnmatched(reader::File(::open("/dev/null", O_RDONLY), "/b"), std::make_shared<fingerprint::Fingerprint>("same"));
  auto found = t.LookupArchive(Context::Background());
  ASSERT_EQ(found.files.size(), 1u);
  EXPECT_EQ(found.files[0].Name(), "/a");
}

}  // namespace
}  // namespace quarnel::fileconsumer::tracker
