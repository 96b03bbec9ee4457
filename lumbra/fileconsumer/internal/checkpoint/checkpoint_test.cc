/*
 * Checks that records survive saving and loading in both stored forms, and pins down the JSON text
 * itself. Most tests go through SaveKey and LoadKey with an in-memory persister, so the choice of
 * decoder is exercised together with the encoding. The load cases put hand-written text straight
 * into the store to reach the migration and error paths.
 */
#include "lumbra/fileconsumer/internal/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include "lumbra/fileconsumer/fakes_test.h"

namespace quarnel::fileconsumer::checkpoint {
namespace {

// A record with a non-default value in each field it sets, so a field lost on the way shows up as
// a difference.
reader::MetadataPtr Record() {
  auto m = std::make_unique<reader::Metadata>();
  // The length is given because the literal holds a zero byte: 5 + 1 + 5 + 2 = 13. Without it the
  // string would end after "first".
  m->fingerprint = std::make_shared<fingerprint::Fingerprint>(std::string("first\0bytes<>", 13));
  m->offset = 1234;
  m->record_num = 56;
  m->file_attributes.Put("log.file.name", "a.log");
  m->file_attributes.Put("n", entry::Value(int64_t{7}));
  m->header_finalized = true;
  m->flush_state.last_data_change = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(1700000000123456789));
  // Negative on purpose, to cover sign extension through the protobuf varint.
  m->flush_state.last_data_length = -3;
  m->token_len_state.minimum_length = 99;
  m->file_type = ".gz";
  *m->truncate_skipping = true;
  m->last_observed_path = "/var/log/a.log";
  m->last_observed_mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  return m;
}

TEST(CheckpointTest, BothFormsRoundTrip) {
  auto rec = Record();
  for (bool proto : {true, false}) {
    testing::MemPersister p;
    ASSERT_TRUE(SaveKey(Context::Background(), p, {rec.get()}, "knownFiles", {}, proto).ok());
    auto [got, err] = LoadKey(Context::Background(), p, "knownFiles", Logger());
    ASSERT_FALSE(err) << err.Message();
    // Fatal on failure, since the record is dereferenced next.
    ASSERT_EQ(got.size(), 1u);
    const reader::Metadata& m = *got[0];
    EXPECT_EQ(m.fingerprint->Key(), rec->fingerprint->Key()) << proto;
    EXPECT_EQ(m.offset, 1234);
    EXPECT_EQ(m.record_num, 56);
    EXPECT_TRUE(m.header_finalized);
    EXPECT_EQ(m.flush_state.last_data_change, rec->flush_state.last_data_change);
    EXPECT_EQ(m.flush_state.last_data_length, -3);
    EXPECT_EQ(m.token_len_state.minimum_length, 99);
    EXPECT_EQ(m.file_type, ".gz");
    EXPECT_EQ(*m.file_attributes.Find("log.file.name")->AsString(), "a.log");
    // Numbers come back as double-precision values.
    EXPECT_EQ(*m.file_attributes.Find("n"), entry::Value(7.0));
    // Only the JSON form keeps these three.
    EXPECT_EQ(*m.truncate_skipping, !proto);
    EXPECT_EQ(m.last_observed_path, proto ? "" : "/var/log/a.log");
    EXPECT_EQ(m.last_observed_mtime, proto ? std::chrono::system_clock::time_point{} : rec->last_observed_mtime);
  }
}

// While an operator after the input holds records from before the offset
// (a pending multiline event), both forms save where the earliest of them
// begins, so the next start reads them again; once let go, the offset.
TEST(CheckpointTest, APositionHeldBeforeTheOffsetIsSaved) {
  auto rec = Record();
  // Stays held through both passes, showing that a later position does not push the saved one past
  // 1234.
  auto later = rec->held_positions->Hold({.offset = 2000, .records = 70});  // after the offset: not saved
  for (bool proto : {true, false}) {
    SCOPED_TRACE(proto ? "protobuf" : "json");
    auto held = rec->held_positions->Hold({.offset = 1000, .records = 50});
    // Saves into a fresh store and loads again, giving the offset and record number that a restart
    // would see. The pair of -1 makes an empty load fail the comparison instead of indexing an
    // empty vector.
    auto saved = [&] {
      testing::MemPersister p;
      EXPECT_TRUE(SaveKey(Context::Background(), p, {rec.get()}, "knownFiles", {}, proto).ok());
      auto [got, err] = LoadKey(Context::Background(), p, "knownFiles", Logger());
      EXPECT_EQ(got.size(), 1u);
      return got.empty() ? std::pair<int64_t, int64_t>{-1, -1}
                         : std::pair<int64_t, int64_t>{got[0]->offset, got[0]->record_num};
    };
    EXPECT_EQ(saved(), (std::pair<int64_t, int64_t>{1000, 50}));
    rec->held_positions->Keep();  // a stop kept it: still saved
    EXPECT_EQ(saved(), (std::pair<int64_t, int64_t>{1000, 50}));
    // With the earlier position released, saving falls back to the record's own offset of 1234.
    rec->held_positions->LetGo();
    EXPECT_EQ(saved(), (std::pair<int64_t, int64_t>{1234, 56}));
    EXPECT_EQ(rec->offset, 1234);  // the reader reads on from its own
  }
}

// Compares the exact text, so a changed key name, key order or default breaks it. "YWI=" is the
// base64 of "ab", and the unset times appear as the year 1 text.
TEST(CheckpointTest, JsonFormLayout) {
  reader::Metadata m;
  m.fingerprint = std::make_shared<fingerprint::Fingerprint>("ab");
  Error dropped;
  auto text = EncodeJSON({&m}, &dropped);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      "1\n{\"Fingerprint\":{\"first_bytes\":\"YWI=\"},\"Offset\":0,\"RecordNum\":0,\"FileAttributes\":{},"
      "\"HeaderFinalized\":false,\"FlushState\":{\"LastDataChange\":\"0001-01-01T00:00:00Z\",\"LastDataLength\":0},"
      "\"TokenLenState\":{\"MinimumLength\":0},\"FileType\":\"\",\"TruncateSkipping\":false,\"LastObservedPath\":"
      "\"\",\"LastObservedMtime\":\"0001-01-01T00:00:00Z\"}\n");
}

TEST(CheckpointTest, LoadCases) {
  struct Case {
    std::string name;
    std::string stored;
    size_t records;
    std::string err;
  };
  // These texts must fail as protobuf before the JSON reader sees them. In the last one, '2' and
  // the newline announce ten bytes, '1' skips eight more, and 'e' asks for four where three
  // remain.
  const std::vector<Case> cases = {
      {"nothing stored", "", 0, ""},
      {"header attributes migrated", "1\n{\"Offset\":5,\"FileAttributes\":{\"HeaderAttributes\":{\"a\":\"1\"}}}\n", 1,
       ""},
      {"header attributes of another kind", "1\n{\"FileAttributes\":{\"HeaderAttributes\":\"x\"}}\n", 1,
       "migrate header attributes: unexpected format"},
      {"damaged count", "{", 0, "decoding file count:"},
      {"damaged record", "2\n{\"Offset\":1}\n{\"Offset\":", 0, "parse error"},
  };
  for (const Case& tc : cases) {
    testing::MemPersister p;
    // An empty text leaves the key unset instead of storing an empty value.
    if (!tc.stored.empty()) p.data["knownFiles"] = tc.stored;
    auto [got, err] = LoadKey(Context::Background(), p, "knownFiles", Logger());
    EXPECT_EQ(got.size(), tc.records) << tc.name;
    if (tc.err.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(tc.err), std::string::npos) << tc.name << ": " << err.Message();
    }
    // The nested members must have moved up and their former parent must be gone.
    if (tc.name == "header attributes migrated") {
      EXPECT_EQ(*got[0]->file_attributes.Find("a")->AsString(), "1");
      EXPECT_EQ(got[0]->file_attributes.Find("HeaderAttributes"), nullptr);
    }
  }
}

}  // namespace
}  // namespace quarnel::fileconsumer::checkpoint
