/*
 * Builds values through the NewValue factories, changes them through setters, FromRaw, CopyTo or
 * MoveTo, and reads them back through typed readers, AsString or Equal. Map, slice and bytes views
 * taken from a value write into that value, so a change made through a view shows in the value's
 * next read. Marking a value's state read-only comes after its content is set up, because later
 * writes to it are expected to be refused.
 */
#include "tdata/tcommon/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tdata/internal/test_support.h"

namespace quarnel::tcommon {
namespace {

using tdata::kSharedAccess;

TEST(ValueTest, KindsAndReaders) {
  auto empty = NewValueEmpty();
  EXPECT_EQ(empty->Type(), ValueType::Empty);
  EXPECT_EQ(empty->AsString(), "");
  EXPECT_TRUE(empty->AsRaw().IsNull());

  auto i = NewValueInt(42);
  EXPECT_EQ(i->Type(), ValueType::Int);
  // A reader of another kind gives its zero result instead of failing or converting: Str of 42 is
  // empty, and Int of "x" is 0.
  EXPECT_EQ(i->Str(), "");
  EXPECT_EQ(i->Int(), 42);
  auto s = NewValueStr("x");
  EXPECT_EQ(s->Int(), 0);
  EXPECT_EQ(s->Str(), "x");
  auto sl = NewValueSlice();
  EXPECT_EQ(sl->Type(), ValueType::Slice);
  EXPECT_EQ(sl->Slice().Len(), 0);

  // Readers of a view without a record give zero results.
  Value none;
  EXPECT_EQ(none.Str(), "");
  EXPECT_EQ(none.Int(), 0);
  EXPECT_FALSE(none.Bool());
  EXPECT_EQ(none.Map().GetOrig(), nullptr);

  // The string-table index case reads as Empty.
  auto idx = NewValueEmpty();
  idx->GetOrig()->Value.emplace<tdata::AnyValue::kStringValueStrindex>(3);
  EXPECT_EQ(idx->Type(), ValueType::Empty);
}

TEST(ValueTest, TypeNames) {
  struct Case {
    int32_t n;
    std::string_view text;
  } cases[] = {{0, "Empty"}, {1, "Str"},   {2, "Int"},   {3, "Double"}, {4, "Bool"},
               {5, "Map"},   {6, "Slice"}, {7, "Bytes"}, {8, ""},       {-1, ""}};
  // The cast lets the cases 8 and -1 through, just past either end of the named range 0 to 7; both
  // must give an empty text.
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<ValueType>(c.n)), c.text) << c.n;
}

TEST(ValueTest, SettersChangeKind) {
  auto v = NewValueEmpty();
  auto m = v->SetEmptyMap();
  m.PutStr("k", "v");
  EXPECT_EQ(v->Type(), ValueType::Map);
  v->SetStr("now text");
  EXPECT_EQ(v->Type(), ValueType::Str);
  v->SetDouble(1.5);
  EXPECT_EQ(v->Double(), 1.5);
  v->SetBool(true);
  EXPECT_TRUE(v->Bool());
  auto b = v->SetEmptyBytes();
  b.Append(0, 255);
  EXPECT_EQ(v->Type(), ValueType::Bytes);
  // Bytes read as base64: 0 and 255 split into the 6-bit groups 0, 15 and 60, which are A, P and
  // 8, and one = pads the group of four.
  EXPECT_EQ(v->AsString(), "AP8=");
  v->SetEmptySlice().AppendEmpty().SetInt(1);
  EXPECT_EQ(v->Slice().At(0).Int(), 1);
}

TEST(ValueTest, FromRaw) {
  auto v = NewValueEmpty();
  // FromRaw returns an Error that tests true on failure, so EXPECT_FALSE means success. The
  // largest uint64 has no int64 equivalent and keeps its bits, which read as -1.
  EXPECT_FALSE(v->FromRaw(Plain(18446744073709551615ull)));
  EXPECT_EQ(v->Type(), ValueType::Int);
  EXPECT_EQ(v->Int(), -1);
  EXPECT_FALSE(v->FromRaw(Plain::Unsigned(Plain::Kind::Uint32, 4294967295u)));
  // A uint32 fits in int64, so its largest value stays positive instead of wrapping to -1.
  EXPECT_EQ(v->Int(), 4294967295);
  EXPECT_FALSE(v->FromRaw(Plain::Signed(Plain::Kind::Int8, -5)));
  EXPECT_EQ(v->Int(), -5);
  EXPECT_FALSE(v->FromRaw(Plain(0.5f)));
  EXPECT_EQ(v->Type(), ValueType::Double);
  EXPECT_EQ(v->Double(), 0.5);
  EXPECT_FALSE(v->FromRaw(Plain::OfBytes({1, 2})));
  EXPECT_EQ(v->Bytes().Len(), 2);
  EXPECT_FALSE(v->FromRaw(Plain::Map{{"a", 1}, {"b", Plain::List{"x", true}}}));
  EXPECT_EQ(v->Map().Get("b").first.Slice().At(1).Bool(), true);

  v->SetStr("before");
  // A refused kind must leave the value as it was, so the old text is still there after the error.
  Error err = v->FromRaw(Plain::Other("[]string"));
  EXPECT_EQ(err.Message(), "<Invalid value type []string>");
  EXPECT_EQ(v->Str(), "before");

  EXPECT_FALSE(v->FromRaw(Plain()));
  EXPECT_EQ(v->Type(), ValueType::Empty);

  v->GetState()->MarkReadOnly();
  EXPECT_MISUSE((void)v->FromRaw(Plain()), kSharedAccess);
  EXPECT_MISUSE(v->SetStr("x"), kSharedAccess);
}

// Magnitudes from 1e-6 up to but not including 1e21 print as plain digits, others with a signed
// exponent: 1e20 is written out, 1e21 becomes 1e+21, and 0.0000001 becomes 1e-7. Zero is plain
// too, and negative zero keeps its sign.
TEST(ValueTest, DoubleAsString) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {2.5e-10, "2.5e-10"},
      {3.0, "3"},
      {123.456, "123.456"},
      {-2.5e-300, "-2.5e-300"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {123456789012.5, "123456789012.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    auto v = NewValueEmpty();
    v->SetDouble(c.v);
    EXPECT_EQ(v->AsString(), c.want) << c.want;
  }
}

TEST(ValueTest, ContainerAsStringIsSortedJson) {
  auto v = NewValueEmpty();
  auto m = v->SetEmptyMap();
  // The keys go in as b, then a, so the expected text shows sorting and not insertion order.
  m.PutInt("b", 1);
  m.PutStr("a", "x<y");
  EXPECT_EQ(v->AsString(), R"({"a":"x<y","b":1})");

  // Covers the string escapes: quote, backslash, newline, a control byte and U+2028 are escaped,
  // the invalid byte 0xFF becomes U+FFFD (EF BF BD), and & stays as it is, like < above.
  m.PutStr("s", "q\"\\\n\x01\xE2\x80\xA8\xff&");
  m.PutDouble("d", 1e-7);
  m.PutEmptyBytes("e");
  m.PutEmptyBytes("f").Append(1, 2, 3);
  m.PutEmptySlice("l").AppendEmpty();
  m.PutBool("t", true);
  EXPECT_EQ(v->AsString(), R"({"a":"x<y","b":1,"d":1e-7,"e":null,"f":"AQID","l":[null],"s":"q\"\\\n\u0001\u2028)"
                           "\xEF\xBF\xBD"
                           R"(&","t":true})");

  auto empty_map = NewValueEmpty();
  empty_map->SetEmptyMap();
  EXPECT_EQ(empty_map->AsString(), "{}");
  auto empty_list = NewValueSlice();
  EXPECT_EQ(empty_list->AsString(), "[]");
  auto nulls = NewValueSlice();
  nulls->Slice().AppendEmpty();
  // Empty bytes and an Empty element both print as null, so the two cannot be told apart in the
  // text.
  nulls->Slice().AppendEmpty().SetEmptyBytes();
  EXPECT_EQ(nulls->AsString(), "[null,null]");

  // JSON has no NaN, so one such entry turns the text of the whole container empty, while a NaN
  // value on its own prints as NaN.
  m.PutDouble("nan", std::nan(""));
  EXPECT_EQ(v->AsString(), "");
}

TEST(ValueTest, Equal) {
  auto nan = NewValueEmpty();
  nan->SetDouble(std::nan(""));
  // Doubles compare as numbers, not as bits: NaN differs even from itself, and 0.0 equals -0.0
  // although their texts differ.
  EXPECT_FALSE(nan->Equal(*nan));
  auto z = NewValueEmpty(), nz = NewValueEmpty();
  z->SetDouble(0.0);
  nz->SetDouble(-0.0);
  EXPECT_TRUE(z->Equal(*nz));
  auto e1 = NewValueEmpty(), e2 = NewValueEmpty();
  EXPECT_TRUE(e1->Equal(*e2));
  auto one_text = NewValueStr("1");
  auto one_int = NewValueInt(1);
  EXPECT_FALSE(one_text->Equal(*one_int));
  auto m1 = NewValueEmpty(), m2 = NewValueEmpty();
  m1->SetEmptyMap().PutInt("a", 1);
  m2->SetEmptyMap().PutInt("a", 2);
  EXPECT_FALSE(m1->Equal(*m2));
  // Putting an existing key replaces its value, so both maps now hold just a = 1.
  m2->Map().PutInt("a", 1);
  EXPECT_TRUE(m1->Equal(*m2));
}

TEST(ValueTest, CopyAndMove) {
  auto src = NewValueEmpty();
  src->SetEmptyMap().PutStr("k", "v");
  auto dest = NewValueStr("old");
  src->CopyTo(*dest);
  EXPECT_TRUE(dest->Equal(*src));
  // The copy is deep: a write to dest must not reach src.
  dest->Map().PutStr("k", "changed");
  EXPECT_EQ(src->Map().Get("k").first.Str(), "v");

  // Copying or moving a value onto itself must keep its content; clearing the destination or the
  // source regardless would lose the map.
  src->CopyTo(*src);
  EXPECT_EQ(src->Map().Len(), 1);
  src->MoveTo(*src);
  EXPECT_EQ(src->Map().Len(), 1);

  auto target = NewValueInt(5);
  src->MoveTo(*target);
  EXPECT_EQ(src->Type(), ValueType::Empty);
  EXPECT_EQ(target->Map().Get("k").first.Str(), "v");

  // Copy out of a read-only value works; into one it does not.
  target->GetState()->MarkReadOnly();
  auto out = NewValueEmpty();
  target->CopyTo(*out);
  EXPECT_EQ(out->Map().Len(), 1);
  // CopyTo needs only a mutable destination, while MoveTo also empties its source and so needs
  // both sides mutable. The refused calls must leave out unchanged.
  EXPECT_MISUSE(out->CopyTo(*target), kSharedAccess);
  EXPECT_MISUSE(target->MoveTo(*out), kSharedAccess);
  EXPECT_MISUSE(out->MoveTo(*target), kSharedAccess);
  EXPECT_EQ(out->Map().Len(), 1);
}

TEST(ValueTest, CopyOrMoveOntoTheValueThatHoldsTheSource) {
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling p(pooling);
    auto outer = NewValueEmpty();
    auto inner = outer->SetEmptyMap().PutEmptyMap("in");
    inner.PutStr("deep", "x");
    Value inner_value = outer->Map().Get("in").first;
    // The source lives inside the value being replaced, so its content must be secured before the
    // old content of outer goes. {"in":{"deep":"x"}} becomes {"deep":"x"}.
    inner_value.CopyTo(*outer);
    EXPECT_EQ(outer->Map().Get("deep").first.Str(), "x");

    auto outer2 = NewValueEmpty();
    outer2->SetEmptySlice().AppendEmpty().SetStr("only");
    outer2->Slice().At(0).MoveTo(*outer2);
    EXPECT_EQ(outer2->Str(), "only");
  }
}

}  // namespace
}  // namespace quarnel::tcommon
