/*
 * Checks id parsing, enum lookup and the record pool. The id and enum cases compare exact error
 * texts, so rewording a message breaks them. The pool cases cover the idle limit, reuse and use
 * from several threads.
 */
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

#include <gtest/gtest.h>

#include <thread>

#include "tsl/contexts/internal/ctxcommon/pool.h"

namespace quarnel::tsl::ctxcommon {
namespace {

TEST(Identifiers, ParseHexOfTheRightLength) {
  struct Case {
    std::string text;
    std::string want;  // the identifier's hex, or the error
  };
  // The 15- and 17-character rows pin the order of the checks: 15 / 2 is 7 and fails the size
  // test, while 17 / 2 is 8, passes it and fails as odd.
  std::vector<Case> spans = {
      {"0102030405060708", "0102030405060708"},
      {"ABCDEFabcdef0099", "abcdefabcdef0099"},
      {"010203040506070", "span ids must be 16 hex characters"},
      {"01020304050607080", "odd length hexadecimal text"},
      {"010203040506070g", "invalid hexadecimal character \"g\" at offset 15"},
      {"", "span ids must be 16 hex characters"},
  };
  for (const Case& c : spans) {
    Result<tcommon::SpanID> id = ParseSpanID(c.text);
    EXPECT_EQ(id.ok() ? id->String() : id.error().Message(), c.want) << c.text;
  }
  std::vector<Case> traces = {
      {"0102030405060708090a0b0c0d0e0f10", "0102030405060708090a0b0c0d0e0f10"},
      {"0102030405060708090a0b0c0d0e0f1", "trace ids must be 32 hex characters"},
      {"0102030405060708090a0b0c0d0e0f100", "odd length hexadecimal text"},
      {"x102030405060708090a0b0c0d0e0f10", "invalid hexadecimal character \"x\" at offset 0"},
  };
  for (const Case& c : traces) {
    Result<tcommon::TraceID> id = ParseTraceID(c.text);
    EXPECT_EQ(id.ok() ? id->String() : id.error().Message(), c.want) << c.text;
  }
}

TEST(Enums, TableLookup) {
  EnumTable t{{"A", 1}};
  EXPECT_EQ(*LookupEnum(t, &t.begin()->first), 1);
  EXPECT_EQ(LookupEnum(t, nullptr).error().Message(), "enum symbol not provided");
  std::string b = "B";
  EXPECT_EQ(LookupEnum(t, &b).error().Message(), "enum symbol, B, not found");
}

TEST(Pool, KeepsABoundedNumberOfIdleRecords) {
  Pool<int> pool(4);
  std::vector<std::unique_ptr<int>> taken;
  // All ten are held at once, so none can be reused, and the Puts below bring ten records to a
  // pool of four: six are dropped.
  for (int i = 0; i < 10; ++i) taken.push_back(pool.Get());
  for (auto& r : taken) pool.Put(std::move(r));
  EXPECT_EQ(pool.Idle(), 4U);
  // Reused, not made anew.
  int* kept = pool.Get().release();
  // The Get above left three idle, so there is room for this one. Put adds at the back and Get
  // takes from the back, so the next Get returns the same pointer.
  pool.Put(std::unique_ptr<int>(kept));
  EXPECT_EQ(pool.Get().get(), kept);
}

TEST(Pool, SharedByTasks) {
  Pool<std::vector<int>> pool(8);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        auto r = pool.Get();
        EXPECT_TRUE(r->empty());
        r->push_back(t);
        // The pool hands records out as they were put in, so the emptiness check above holds only
        // because each task clears before Put.
        r->clear();
        pool.Put(std::move(r));
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_LE(pool.Idle(), 8U);
}

}  // namespace
}  // namespace quarnel::tsl::ctxcommon
