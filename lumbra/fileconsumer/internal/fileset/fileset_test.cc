/*
 * Exercises prefix and exact lookups through small records that carry a fingerprint and an id, so
 * an expectation can name which record came back. A successful match hands the record over and
 * takes it out of the set, so the order of lookups within a test matters: repeating a query gives
 * the next best record. Lookups go by the fingerprint a record was indexed under, until Reindex is
 * called.
 */
#include "lumbra/fileconsumer/internal/fileset/fileset.h"

#include <gtest/gtest.h>

namespace quarnel::fileconsumer::fileset {
namespace {

struct Rec {
  fingerprint::FingerprintPtr fp;
  int id = 0;
  const fingerprint::FingerprintPtr& GetFingerprint() const { return fp; }
};

std::unique_ptr<Rec> R(std::string bytes, int id) {
  return std::make_unique<Rec>(Rec{std::make_shared<fingerprint::Fingerprint>(std::move(bytes)), id});
}

fingerprint::FingerprintPtr F(std::string bytes) {
  return std::make_shared<fingerprint::Fingerprint>(std::move(bytes));
}

TEST(FilesetTest, LongestStoredPrefixWinsAndRemovalKeepsTheIndex) {
  Fileset<Rec> s;
  s.Add(R("ab", 1));
  s.Add(R("abcd", 2));
  s.Add(R("abc", 3));
  s.Add(R("x", 4));
  s.Add(std::make_unique<Rec>(Rec{nullptr, 5}));  // never found
  auto m = s.MatchStartsWith(F("abcdef"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 2);
  // The swap with the last element kept every other element findable.
  EXPECT_EQ(s.MatchStartsWith(F("abcdef"))->id, 3);
  EXPECT_EQ(s.MatchEqual(F("x"))->id, 4);
  EXPECT_EQ(s.MatchStartsWith(F("abcdef"))->id, 1);
  EXPECT_FALSE(s.MatchStartsWith(F("abcdef")));
  EXPECT_FALSE(s.MatchEqual(F("")));
  // Ids 2, 3, 4 and 1 have been taken out, so the one left is id 5, whose null fingerprint the
  // empty lookup above did not match either.
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Pop().ok());
  auto empty = s.Pop();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "pop() on empty Fileset");
}

TEST(FilesetTest, ShorterCurrentFingerprintNeverMatchesALongerStoredOne) {
  Fileset<Rec> s;
  s.Add(R("abcdef", 1));
  EXPECT_FALSE(s.MatchStartsWith(F("abc")));
  EXPECT_FALSE(s.MatchEqual(F("abc")));
  EXPECT_TRUE(s.MatchEqual(F("abcdef")));
}

TEST(FilesetTest, ReindexFindsGrownFingerprints) {
  Fileset<Rec> s;
  s.Add(R("ab", 1));
  s.Get()[0]->fp = F("abcdef");
  EXPECT_FALSE(s.MatchEqual(F("abcdef")));  // still under its old fingerprint
  s.Reindex();
  EXPECT_EQ(s.MatchEqual(F("abcdef"))->id, 1);
}

}  // namespace
}  // namespace quarnel::fileconsumer::fileset
