#include "lumbra/entry/entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "internal/base/kept.h"
#include "lumbra/entry/field.h"

namespace quarnel::entry {
namespace {

TEST(SeverityTest, Texts) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {{0, "DEFAULT"}, {1, "TRACE"},  {8, "DEBUG4"},  {9, "INFO"}, {13, "WARN"}, {17, "ERROR"},
               {20, "ERROR4"}, {21, "FATAL"}, {24, "FATAL4"}, {25, "25"},  {-1, "-1"},   {100, "100"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Severity>(c.value)), c.text) << c.value;
}

TEST(EntryPoolTest, NewAfterPutIsCleared) {
  EntryPtr e = New();
  e->body = "line";
  e->AddAttribute("a", "1");
  e->AddResourceKey("r", "2");
  e->severity = Severity::Error;
  e->severity_text = "E";
  e->trace_id = "0123456789abcdef";
  e->span_id = "01234567";
  e->trace_flags = "\x01";
  e->scope_name = "s";
  e->timestamp = TimePoint(std::chrono::seconds(5));
  auto before = std::chrono::system_clock::now();
  Put(std::move(e));
  EntryPtr again = New();
  EXPECT_TRUE(again->body.IsNull());
  EXPECT_EQ(again->Attributes(), nullptr);
  EXPECT_EQ(again->Resource(), nullptr);
  EXPECT_EQ(String(again->severity), "DEFAULT");
  EXPECT_TRUE(again->severity_text.empty() && again->trace_id.empty() && again->span_id.empty() &&
              again->trace_flags.empty() && again->scope_name.empty());
  EXPECT_EQ(again->timestamp, TimePoint{});
  EXPECT_GE(again->observed_timestamp, before);
  Put(std::move(again));
}

// The room of an entry counts a long text, byte string or container
// wherever the entry holds it, so the pool gives it back when the entry is
// put; a parsed line of the usual size stays within the bound (the pool
// keeps it, and its storage serves the next line).
TEST(EntryPoolTest, TheRoomOfAnEntryCountsWhatItHoldsAnywhere) {
  const std::string big(2 * kKeptCapacity, 'x');
  struct Case {
    const char* name;
    std::function<void(Entry&)> fill;
  } cases[] = {
      {"text body", [&](Entry& e) { e.SetBodyText(big); }},
      {"bytes body", [&](Entry& e) { e.body = Value(Bytes{big}); }},
      {"attribute", [&](Entry& e) { e.AddAttribute("msg", big); }},
      {"nested resource map",
       [&](Entry& e) {
         e.EnsureResource().Put("k8s", Value(Map{{"pod", Value(big)}}));
       }},
      {"list member",
       [&](Entry& e) {
         e.body = Value(List{Value(1), Value(big)});
       }},
      {"text list",
       [&](Entry& e) {
         e.body = Value(StringList{"a", big});
       }},
      {"text map",
       [&](Entry& e) {
         e.body = Value(StringMap{{"k", big}});
       }},
      {"value-keyed map",
       [&](Entry& e) {
         e.body = Value(AnyKeyMap{{Value(big), Value(1)}});
       }},
      {"many small members",
       [&](Entry& e) {
         for (int i = 0; i < 5000; ++i) e.AddAttribute("key" + std::to_string(i), "value of some length");
       }},
      {"severity text", [&](Entry& e) { e.severity_text = big; }},
  };
  for (const Case& c : cases) {
    Entry e;
    c.fill(e);
    EXPECT_GT(e.KeptRoom(), kKeptCapacity) << c.name;
  }
  EntryPtr parsed = New();
  parsed->SetBodyText(std::string(300, 'l'));
  for (const char* k : {"time", "level", "msg", "user", "path", "status"})
    parsed->AddAttribute(k, std::string(40, 'v'));
  EXPECT_GT(parsed->KeptRoom(), 300u);
  EXPECT_LE(parsed->KeptRoom(), kKeptCapacity);
  Put(std::move(parsed));
}

// A list given back at once: every entry of it returns to the pool (a null
// in the list is passed over, not taken as its end), the list is left
// empty, and the entries taken out again are cleared and carry the observed
// time asked for.
TEST(EntryPoolTest, PutAllGivesBackEveryEntryOfTheList) {
  std::vector<EntryPtr> drained;  // empties the pool, so that it has room for the list
  for (int i = 0; i < 5000; ++i) drained.push_back(New());
  std::vector<EntryPtr> list;
  std::set<const Entry*> given;
  for (int i = 0; i < 3; ++i) {
    list.push_back(New());
    list.back()->body = "line";
    list.back()->AddAttribute("a", "1");
    given.insert(list.back().get());
    if (i == 0) list.push_back(nullptr);
  }
  PutAll(list);
  EXPECT_TRUE(list.empty());
  const TimePoint observed(std::chrono::seconds(42));
  std::vector<EntryPtr> again;
  for (int i = 0; i < 3; ++i) {
    again.push_back(New(observed));
    EXPECT_EQ(given.count(again.back().get()), 1u) << i;
    EXPECT_TRUE(again.back()->body.IsNull()) << i;
    EXPECT_EQ(again.back()->Attributes(), nullptr) << i;
    EXPECT_EQ(again.back()->observed_timestamp, observed) << i;
  }
  PutAll(again);
  PutAll(drained);
}

// Long lines just under the bound of one entry, many at once: the pool
// keeps no more of them than its room for all (16 MiB), and frees the rest;
// given back in one list or one by one.
TEST(EntryPoolTest, ThePoolKeepsBoundedRoomInAll) {
  std::vector<EntryPtr> drained;  // empties the pool, so that it holds only what follows
  for (int i = 0; i < 5000; ++i) drained.push_back(New());
  ASSERT_EQ(IdlePool().entries, 0u);
  constexpr size_t kLine = size_t{100} << 10;
  for (const bool one_by_one : {false, true}) {
    SCOPED_TRACE(one_by_one ? "one by one" : "one list");
    std::vector<EntryPtr> list;
    for (int i = 0; i < 1000; ++i) {
      list.push_back(New());
      list.back()->body = std::string(kLine, 'x');
    }
    ASSERT_GE(list.front()->KeptRoom(), kLine);
    ASSERT_LE(list.front()->KeptRoom(), kKeptCapacity);  // each one alone is kept with its room
    if (one_by_one) {
      for (EntryPtr& e : list) Put(std::move(e));
    } else {
      PutAll(list);
    }
    const PoolFigures idle = IdlePool();
    EXPECT_GT(idle.entries, 100u);   // as many as the room takes ...
    EXPECT_LT(idle.entries, 1000u);  // ... not all of them
    EXPECT_LE(idle.room, size_t{16} << 20);
    EXPECT_GE(idle.room, idle.entries * kLine);
    // Taken out again, they give back their room to the pool's figure.
    std::vector<EntryPtr> again;
    for (size_t i = 0; i < idle.entries; ++i) again.push_back(New());
    EXPECT_EQ(IdlePool().room, 0u);
  }
  PutAll(drained);
}

// An entry taken out again reads as new whatever its last use left (the
// storage it keeps is not content), and a body or map written into that
// storage holds exactly what was written.
TEST(EntryPoolTest, ReusedStorageHoldsOnlyTheNewContent) {
  const struct {
    const char* name;
    void (*fill)(Entry& e);  // the first use
  } cases[] = {
      {"text body and attributes",
       [](Entry& e) {
         e.SetBodyText(std::string(300, 'a'));
         e.AddAttribute("log.file.name", "a-name-long-enough-for-the-heap.log");
         e.AddAttribute("k", "v");
       }},
      {"text body past the kept size", [](Entry& e) { e.SetBodyText(std::string(100000, 'b')); }},
      {"map body, many attributes",
       [](Entry& e) {
         e.body = Map{{"m", "1"}};
         for (int i = 0; i < 40; ++i) e.AddAttribute("k" + std::to_string(i), "v");
       }},
      {"bytes body", [](Entry& e) { e.body = Bytes{"raw"}; }},
      {"nothing", [](Entry&) {}},
  };
  std::vector<EntryPtr> drained;  // the entry put back is the next one taken
  for (int i = 0; i < 5000; ++i) drained.push_back(New());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPtr e = New();
    c.fill(*e);
    const Entry* used = e.get();
    Put(std::move(e));
    EntryPtr again = New();
    ASSERT_EQ(again.get(), used);
    EXPECT_TRUE(again->body.IsNull());
    EXPECT_EQ(again->Attributes(), nullptr);
    again->SetBodyText("short");
    again->EnsureAttributes().Put("x", "1");
    EXPECT_EQ(again->body, Value("short"));
    ASSERT_NE(again->Attributes(), nullptr);
    EXPECT_EQ(*again->Attributes(), (Map{{"x", "1"}}));
    std::unique_ptr<Entry> copy = again->Copy();
    EXPECT_EQ(copy->body, Value("short"));
    EXPECT_EQ(*copy->Attributes(), (Map{{"x", "1"}}));
    Put(std::move(copy));
    Put(std::move(again));
  }
  PutAll(drained);
}

TEST(EntryTest, AddAttributeMakesTheMap) {
  EntryPtr e = New();
  e->AddAttribute("k", "v");
  e->AddAttribute("k", "w");
  ASSERT_NE(e->Attributes(), nullptr);
  EXPECT_EQ(*e->Attributes(), (Map{{"k", "w"}}));
  EXPECT_EQ(e->Resource(), nullptr);
}

TEST(EntryCopyTest, DeepAndBothMapsPresent) {
  EntryPtr e = New();
  e->body = Map{{"nested", Map{{"x", "1"}}}, {"list", List{Map{{"y", "2"}}}}};
  e->trace_id = "abc";
  e->severity = Severity::Warn;
  EntryPtr c = e->Copy();
  ASSERT_NE(c->Attributes(), nullptr);
  ASSERT_NE(c->Resource(), nullptr);
  EXPECT_TRUE(c->Attributes()->empty() && c->Resource()->empty());
  EXPECT_EQ(c->body, e->body);
  EXPECT_EQ(c->trace_id, "abc");
  EXPECT_EQ(c->severity, Severity::Warn);
  c->body.AsMap()->Find("nested")->AsMap()->Put("x", "changed");
  c->body.AsMap()->Find("list")->If<List>()->at(0).AsMap()->Put("y", "changed");
  EXPECT_EQ(*e->body.AsMap()->Find("nested")->AsMap()->Find("x"), Value("1"));
  EXPECT_EQ(*e->body.AsMap()->Find("list")->If<List>()->at(0).AsMap()->Find("y"), Value("2"));
}

TEST(EntryCopyTest, ValueRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Time t{TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120000000)), 3600};
  struct Case {
    const char* name;
    Value in;
    Value want;
  } cases[] = {
      {"null", Value(), Value()},
      {"text", "abc", "abc"},
      {"bool", true, true},
      {"native int kept", 7, 7},
      {"int64 becomes float", Int64{7}, 7.0},
      {"int32 becomes float", Int32{-3}, -3.0},
      {"uint8 kept", Uint8{9}, Uint8{9}},
      {"uint64 becomes float", Uint64{10}, 10.0},
      {"native uint becomes float", Uint{11}, 11.0},
      {"float32 by its shortest text", Float32{0.1f}, 0.1},
      {"float64 kept", 2.5, 2.5},
      {"NaN becomes null", nan, Value()},
      {"infinity becomes null", Float32{std::numeric_limits<float>::infinity()}, Value()},
      {"time becomes its text", t, "2023-11-14T23:13:20.12+01:00"},
      {"value-keyed map becomes null", AnyKeyMap{{Value(1), Value("x")}}, Value()},
      {"bytes", Bytes{"\x00\x01"}, Bytes{"\x00\x01"}},
      {"string map", StringMap{{"a", "b"}}, StringMap{{"a", "b"}}},
      {"string list", StringList{"a"}, StringList{"a"}},
      {"int list", IntList{1, 2}, IntList{1, 2}},
      {"list elements by the rules", List{Int64{1}, "a"}, List{1.0, "a"}},
      {"map members by the rules", Map{{"n", Int16{4}}}, Map{{"n", 4.0}}},
  };
  for (const auto& c : cases) {
    Value got = CopyValue(c.in);
    EXPECT_EQ(got, c.want) << c.name << ": got kind " << got.TypeName();
  }
}

TEST(EntryReadTest, Destinations) {
  EntryPtr e = New();
  e->body = Map{{"text", "abc"}, {"raw", Bytes{"abc"}}, {"num", 5}, {"m", Map{{"a", "x"}}}};
  e->AddAttribute("a", "x");
  e->EnsureAttributes().Put("b", 1);

  std::string s;
  EXPECT_TRUE(e->Read(NewBodyField({"raw"}), &s).ok());
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(e->Read(NewBodyField({"num"}), &s).Message(), "field 'body.num' of type 'int' can not be cast to a string");
  EXPECT_EQ(e->Read(NewBodyField({"nope"}), &s).Message(),
            "field 'body.nope' is missing and can not be read as a string");

  Value v;
  EXPECT_TRUE(e->Read(NewBodyField({"num"}), &v).ok());
  EXPECT_EQ(v, Value(5));
  EXPECT_EQ(e->Read(NewBodyField({"nope"}), &v).Message(), "field 'body.nope' is missing and can not be read as a any");

  Map m;
  EXPECT_TRUE(e->Read(NewBodyField({"m"}), &m).ok());
  EXPECT_EQ(m, (Map{{"a", "x"}}));
  EXPECT_EQ(e->Read(NewBodyField({"text"}), &m).Message(),
            "field 'body.text' of type 'string' can not be cast to a map[string]interface {}");

  StringMap sm{{"keep", "me"}};
  EXPECT_EQ(e->Read(NewAttributeField(), &sm).Message(), "can not cast map members 'b' of type 'int' to string");
  EXPECT_EQ(sm, (StringMap{{"keep", "me"}}));
  EXPECT_EQ(e->Read(NewResourceField({"x"}), &sm).Message(),
            "field 'resource.x' is missing and can not be read as a map[string]string{}");
  EXPECT_TRUE(e->Read(NewBodyField({"m"}), &sm).ok());
  EXPECT_EQ(sm, (StringMap{{"a", "x"}}));

  e->body = AnyKeyMap{{Value("k"), Value("v")}, {Value(1), Value("w")}};
  EXPECT_EQ(e->Read(NewBodyField(), &sm).Message(), "can not cast map key of type 'int' to string");
  e->body = AnyKeyMap{{Value("k"), Value(2.5)}};
  EXPECT_EQ(e->Read(NewBodyField(), &sm).Message(), "can not cast map value of type 'float64' to string");
  e->body = AnyKeyMap{{Value("k"), Value("v")}};
  EXPECT_TRUE(e->Read(NewBodyField(), &sm).ok());
  EXPECT_EQ(sm, (StringMap{{"k", "v"}}));
}

}  // namespace
}  // namespace quarnel::entry
