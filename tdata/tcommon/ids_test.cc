/*
 * Checks the text form of trace and span ids, the conversions between time points and nanosecond
 * timestamps, and the copy, move and write rules of the trace-state view. The view test builds its
 * texts and tree states by hand, with one state made read-only before any view is used.
 */
#include "tdata/tcommon/ids.h"

#include <gtest/gtest.h>

#include "tdata/internal/test_support.h"
#include "tdata/tcommon/value.h"

namespace quarnel::tcommon {
namespace {

TEST(IDTest, HexText) {
  EXPECT_EQ(TraceID().String(), "");
  EXPECT_TRUE(TraceID().IsEmpty());
  SpanID s({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(s.String(), "0102030405060708");
  EXPECT_FALSE(s.IsEmpty());
  std::array<uint8_t, 16> b{};
  b[15] = 0xAB;
  EXPECT_EQ(TraceID(b).String(), "000000000000000000000000000000ab");
}

TEST(TimestampTest, Conversions) {
  using namespace std::chrono;
  EXPECT_EQ(static_cast<uint64_t>(NewTimestampFromTime(system_clock::time_point(seconds(1)))), 1000000000u);
  // A time before the epoch is kept as the two's complement bit pattern, so -1 s wraps to a huge
  // unsigned count instead of clamping to zero.
  EXPECT_EQ(static_cast<uint64_t>(NewTimestampFromTime(system_clock::time_point(seconds(-1)))),
            static_cast<uint64_t>(-1000000000LL));
  // 2^63 read as signed is the lowest 64-bit count, about 292 years before 1970, hence 1677.
  auto before = Timestamp(uint64_t{1} << 63).AsTime();
  EXPECT_EQ(static_cast<int>(year_month_day(floor<days>(before)).year()), 1677);

  struct Case {
    uint64_t ns;
    std::string text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 +0000 UTC"},
      {1500000000, "1970-01-01 00:00:01.5 +0000 UTC"},
      {1700000000123456789, "2023-11-14 22:13:20.123456789 +0000 UTC"},
      {static_cast<uint64_t>(-1), "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Timestamp(c.ns).String(), c.text);
}

TEST(TraceStateTest, ViewOperations) {
  tdata::State st, ro;
  ro.MarkReadOnly();
  tdata::Text a("k=v"), b("x"), c("ro");
  TraceState ta(&a, &st), tb(&b, &st), tro(&c, &ro);
  ta.MoveTo(ta);
  EXPECT_EQ(ta.AsRaw(), "k=v");
  ta.CopyTo(tb);
  EXPECT_EQ(tb.AsRaw(), "k=v");
  tb.FromRaw("y=z");
  tb.MoveTo(ta);
  EXPECT_EQ(ta.AsRaw(), "y=z");
  EXPECT_EQ(tb.AsRaw(), "");
  // A read-only source may be copied from, but not moved from, because a move empties it.
  tro.CopyTo(ta);
  EXPECT_EQ(ta.AsRaw(), "ro");
  EXPECT_MISUSE(tro.FromRaw("n"), tdata::kSharedAccess);
  EXPECT_MISUSE(ta.CopyTo(tro), tdata::kSharedAccess);
  EXPECT_MISUSE(tro.MoveTo(ta), tdata::kSharedAccess);
  EXPECT_EQ(tro.AsRaw(), "ro");
}

}  // namespace
}  // namespace quarnel::tcommon
