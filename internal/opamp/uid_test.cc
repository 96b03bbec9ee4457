/*
 * Checks the identifier functions against fixed texts and against the clock. Most cases go in
 * through ParseInstanceID and are compared as UUIDString text, so reading and printing are tested
 * together. The error cases compare whole messages, which pins the wording and the order of the
 * two joined failures.
 */
#include "internal/opamp/uid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarnel::opamp {
namespace {

TEST(UIDTest, ReadsUUIDTextForms) {
  const std::string want = "0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e";
  const char* forms[] = {
      "0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e",          "0190F3C2-7B1E-7C3A-9D4E-2F1A6B8C9D0E",
      "{0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e}",        "urn:uuid:0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e",
      "URN:UUID:0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e", "0190f3c27b1e7c3a9d4e2f1a6b8c9d0e",
  };
  for (const char* f : forms) {
    Result<UID> id = ParseInstanceID(f);
    ASSERT_TRUE(id.ok()) << f << ": " << id.error().Message();
    EXPECT_EQ(UUIDString(*id), want) << f;
  }
}

TEST(UIDTest, ReadsULID) {
  Result<UID> id = ParseInstanceID("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The expected text is the ULID's 128 bits printed in UUID form; its version digit is d, since a
  // ULID carries no UUID version.
  EXPECT_EQ(UUIDString(*id), "01563e3a-b5d3-d676-4c61-efb99302bd5b");
  Result<UID> lower = ParseULID("01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, *id);
  // The largest ULID: a first digit of 7 gives three one bits and 25 Zs give 125 more, 128 in all.
  Result<UID> max = ParseULID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(UUIDString(*max), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(UIDTest, RefusesOtherText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "invalid UUID length: 26\ninvalid ULID: value above 128 bits"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "invalid UUID length: 26\ninvalid ULID character \"U\""},
      {"0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0g", "invalid UUID format\ninvalid ULID length: 36"},
      {"0190f3c2+7b1e-7c3a-9d4e-2f1a6b8c9d0e", "invalid UUID format\ninvalid ULID length: 36"},
      {"urx:uuid:0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e", "invalid urn prefix: \"urx:uuid:\"\ninvalid ULID length: 45"},
      {"", "invalid UUID length: 0\ninvalid ULID length: 0"},
  };
  // The length picks the UUID error: 26 characters fit no UUID form, while 36 get as far as the
  // format check and then fail as a ULID by length.
  for (const Case& c : cases) {
    Result<UID> id = ParseInstanceID(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error().Message(), c.error) << c.text;
  }
}

TEST(UIDTest, NewUUIDv7IsTimeOrderedAndUnique) {
  // Taken before the first UID is made, so a timestamp below it can only come from wrong bytes or
  // a clock set back.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::set<UID> seen;
  for (int i = 0; i < 50; ++i) {
    Result<UID> id = NewUUIDv7();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ((*id)[6] >> 4, 7);       // version
    EXPECT_EQ((*id)[8] & 0xc0, 0x80);  // variant
    uint64_t ms = 0;
    // Puts the 48-bit time together again, highest byte first, as NewUUIDv7 wrote it.
    for (int b = 0; b < 6; ++b) ms = ms << 8 | (*id)[b];
    EXPECT_GE(ms, static_cast<uint64_t>(before));
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(UIDTest, FromBytesNeedsSixteen) {
  EXPECT_TRUE(UIDFromBytes(std::string(16, '\x01')).ok());
  Result<UID> short_id = UIDFromBytes(std::string(15, '\x01'));
  ASSERT_FALSE(short_id.ok());
  EXPECT_EQ(short_id.error().Message(), "invalid UUID (got 15 bytes)");
}

}  // namespace
}  // namespace quarnel::opamp
