/*
 * Checks the kinds and type names of plain values, the difference between absent, null and empty,
 * the independence of copies, and the exact JSON text. Values are mostly built through the
 * implicit constructors, so the tests also fix which kind a C++ literal becomes.
 */
#include "internal/base/plain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/misuse.h"

namespace quarnel {
namespace {

TEST(Plain, KindsKeepWidthAndTypeNames) {
  // v is converted from the bare initializer: 1 becomes Int, while int64_t{1} becomes Int64.
  struct Case {
    Plain v;
    Plain::Kind kind;
    std::string type;
  } cases[] = {
      {Plain(), Plain::Kind::Null, "<nil>"},
      {true, Plain::Kind::Bool, "bool"},
      {1, Plain::Kind::Int, "int"},
      {int64_t{1}, Plain::Kind::Int64, "int64"},
      {Plain::Signed(Plain::Kind::Int8, -3), Plain::Kind::Int8, "int8"},
      {Plain::Unsigned(Plain::Kind::Uint32, 3), Plain::Kind::Uint32, "uint32"},
      {uint64_t{1}, Plain::Kind::Uint64, "uint64"},
      {0.5f, Plain::Kind::Float32, "float32"},
      {0.5, Plain::Kind::Float64, "float64"},
      {"x", Plain::Kind::String, "string"},
      {Plain::OfBytes({1, 2}), Plain::Kind::Bytes, "[]uint8"},
      {Plain::List{}, Plain::Kind::List, "[]interface {}"},
      {Plain::Map{}, Plain::Kind::Map, "map[string]interface {}"},
      {Plain::Other("[]string"), Plain::Kind::Other, "[]string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.type;
    EXPECT_EQ(c.v.TypeName(), c.type);
  }
  EXPECT_THROW(Plain("x").AsInt(), MisuseError);
}

TEST(Plain, AbsentAndEmptyStayApart) {
  Plain::Map m{{"empty_list", Plain::List{}}, {"null", nullptr}};
  Plain v(m);
  EXPECT_EQ(v.Find("absent"), nullptr);
  ASSERT_NE(v.Find("null"), nullptr);
  EXPECT_TRUE(v.Find("null")->IsNull());
  EXPECT_TRUE(v.Find("empty_list")->IsList());
  EXPECT_NE(Plain(Plain::List{}), Plain());
}

TEST(Plain, CopiesAreIndependent) {
  Plain a = Plain::Map{{"k", Plain::List{1, 2}}};
  Plain b = a;
  // Two detachments happen here. AsMap copies the outer map, whose entry still shares its list
  // with a; AsList then copies that list before 3 is added.
  b.AsMap()["k"].AsList().push_back(3);
  EXPECT_EQ(a.AsMap().at("k").AsList().size(), 2u);
  EXPECT_EQ(b.AsMap().at("k").AsList().size(), 3u);
  EXPECT_NE(a, b);
}

TEST(Plain, JsonHasSortedKeysEscapesAndShortestNumbers) {
  // The lone \xff is invalid UTF-8 and comes out as U+FFFD, in the default style as the character
  // itself.
  Plain v = Plain::Map{{"z", 0.1},
                       {"a", Plain::List{1, true, nullptr}},
                       {"s", "q\"\n\x01\xff"},
                       {"b", Plain::OfBytes({'h', 'i'})},
                       {"n", std::nan("")}};
  EXPECT_EQ(ToJson(v), R"({"a":[1,true,null],"b":"aGk=","n":"NaN","s":"q\"\n\u0001)"
                       "\xEF\xBF\xBD"
                       R"(","z":0.1})");
}

TEST(Plain, JsonStringEscapesInvalidUtf8OnRequest) {
  std::string out;
  // ff cannot start a sequence, and c3 lacks a continuation byte because "(" follows, so each
  // gives one escape. ef bf bd decodes to 0xfffd and is copied.
  AppendJsonString(out, "a\xff\xc3(\xef\xbf\xbd", {.escape_invalid_utf8 = true});
  // Each invalid byte is the escape; a valid U+FFFD stays the character.
  EXPECT_EQ(out, "\"a\\ufffd\\ufffd(\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace quarnel
