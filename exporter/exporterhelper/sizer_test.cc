/*
 * Checks how the text of a size unit is parsed, how requests are measured in that unit, how
 * measured sizes are cached, and how much a nested element adds to its parent. The tests share no
 * state and can run in any order. The unit parsed in the first is the value that selects a sizer
 * in the second and a cache slot in the third.
 */
#include "exporter/exporterhelper/sizer.h"

#include <gtest/gtest.h>

#include <string>

#include "exporter/exporterhelper/batchrequest.h"

namespace quarnel::exporterhelper {
namespace {

TEST(SizerTypeTest, UnmarshalTextAcceptsOnlyTheExactNames) {
  struct Case {
    std::string text;
    std::string want_error;  // empty: accepted
  };
  // A hint follows when the text is close to a name, as with a capital, a leading space or a
  // missing letter. The empty text and "count" get only the accepted list.
  const Case cases[] = {
      {"requests", ""},
      {"items", ""},
      {"bytes", ""},
      {"Items", "invalid sizer: \"Items\" (did you mean `items`? accepted: items, bytes, requests)"},
      {" items", "invalid sizer: \" items\" (did you mean `items`? accepted: items, bytes, requests)"},
      {"", "invalid sizer: \"\" (accepted: items, bytes, requests)"},
      {"item", "invalid sizer: \"item\" (did you mean `items`? accepted: items, bytes, requests)"},
      {"count", "invalid sizer: \"count\" (accepted: items, bytes, requests)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a known value, so that a refused text which still wrote something would show in
    // the comparison below.
    SizerType type = SizerType::Bytes();
    Error err = type.UnmarshalText(c.text);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(type.String(), c.text);
      EXPECT_EQ(type.MarshalText(), c.text);
    } else {
      EXPECT_EQ(err.Message(), c.want_error);
      EXPECT_EQ(type, SizerType::Bytes()) << "a refused text leaves the value as it was";
    }
  }
}

TEST(SizerTest, NewSizerMeasuresInTheUnitOfItsType) {
  tlog::Logs logs = tlog::NewLogs();
  // The records are appended through a handle into logs, so the request built from logs afterwards
  // holds all three.
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < 3; ++i) records.AppendEmpty().Body().SetStr("record");
  RequestPtr full = NewLogsRequest(logs);
  RequestPtr empty = NewLogsRequest(tlog::NewLogs());

  EXPECT_EQ(NewSizer(SizerType::Items()).Sizeof(*full), 3);
  EXPECT_EQ(NewSizer(SizerType::Bytes()).Sizeof(*full), tlog::ProtoMarshaler().LogsSize(logs));
  // Without this, the comparison above would also pass if both sides were zero.
  EXPECT_GT(NewSizer(SizerType::Bytes()).Sizeof(*full), 0);
  // "requests" and the empty type count every request as one, empty or not.
  for (const SizerType& type : {SizerType::Requests(), SizerType()}) {
    EXPECT_EQ(NewSizer(type).Sizeof(*full), 1);
    EXPECT_EQ(NewSizer(type).Sizeof(*empty), 1);
  }
}

TEST(SizeCacheTest, SizeOfComputesOncePerUnitAndUpdateForgetsTheOtherUnit) {
  SizeCache cache;
  int calls = 0;
  // Returns 10, 20, 30 and so on, so a result tells which call produced it: a second 10 can only
  // come from the cache.
  auto compute = [&calls] { return int64_t{10} * ++calls; };

  EXPECT_EQ(cache.SizeOf(SizerType::Items(), compute), 10);
  EXPECT_EQ(cache.SizeOf(SizerType::Items(), compute), 10);
  EXPECT_EQ(cache.SizeOf(SizerType::Bytes(), compute), 20);
  EXPECT_EQ(calls, 2);
  // Other types compute every time and store nothing.
  EXPECT_EQ(cache.SizeOf(SizerType::Requests(), compute), 30);
  EXPECT_EQ(cache.SizeOf(SizerType(), compute), 40);
  EXPECT_EQ(cache.ItemsSize(), 10);
  EXPECT_EQ(cache.BytesSize(), 20);

  // New content makes the old size of the other unit stale, so it goes back to kUnset. A unit
  // without a slot, such as requests, clears both.
  cache.Update(SizerType::Bytes(), 7);
  EXPECT_EQ(cache.ItemsSize(), SizeCache::kUnset);
  EXPECT_EQ(cache.BytesSize(), 7);
  cache.Update(SizerType::Items(), 5);
  EXPECT_EQ(cache.ItemsSize(), 5);
  EXPECT_EQ(cache.BytesSize(), SizeCache::kUnset);
  cache.Update(SizerType::Requests(), 9);
  EXPECT_EQ(cache.ItemsSize(), SizeCache::kUnset);
  EXPECT_EQ(cache.BytesSize(), SizeCache::kUnset);
}

TEST(DeltaSizeTest, BytesAddTagAndVarintLength) {
  struct Case {
    int64_t n;
    int64_t want;
  };
  // The sum is n, one tag byte and the varint length of n. 127 needs one length byte (129), 128
  // needs two (131), 16384 three (16388). A negative n is encoded as a 64-bit unsigned value of
  // ten bytes, so -1 gives -1 + 1 + 10 = 10.
  const Case cases[] = {
      {0, 2},         {1, 3},         {127, 129},         {128, 131},
      {16383, 16386}, {16384, 16388}, {2097151, 2097155}, {2097152, 2097157},
      {-1, 10},       {-100, -89},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesDeltaSize(c.n), c.want) << c.n;
  // Counts have no framing, so the result is n itself, also beyond 32 bits.
  for (int64_t n : {int64_t{0}, int64_t{5}, int64_t{1} << 40}) EXPECT_EQ(CountDeltaSize(n), n);
}

}  // namespace
}  // namespace quarnel::exporterhelper
