/*
 * Pins down how a Val is built, printed, converted and measured, and how getters hand values on.
 * Most tests run a table of cases through one conversion, such as ToJson, AsRaw, FromRaw or
 * ValueSize, and compare the exact text or number, so a changed format or error message shows up
 * here. Others look at ownership by comparing pointers or by overwriting the source of a copy. The
 * nesting test drives the recursive conversions to the shared depth limit and past it, and the
 * getter tests at the end cover literals, setters and type errors.
 */
#include "tsl/val.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "tsl/getter.h"
#include "tsl/testing/values.h"
#include "tsl/value_limit.h"

namespace quarnel::tsl {
namespace {

using namespace testing;  // NOLINT
using K = TestContext;

TEST(ValTest, KindsStayApart) {
  EXPECT_EQ(Val().Kind(), ValKind::Nil);
  // Narrow keeps its own kind even for Num::Int, so code that switches on Kind() has to handle
  // Narrow beside Int and ask NumKind() for the width.
  EXPECT_EQ(Val::Narrow(Num::Int, 1).Kind(), ValKind::Narrow);
  EXPECT_EQ(Val::Narrow(Num::Int, 1).NumKind(), Num::Int);
  EXPECT_EQ(Val::Int(1).Kind(), ValKind::Int);
  // Absent and empty differ for bytes and lists alike: an empty one is still present, and the
  // pairs below must not collapse into each other.
  EXPECT_FALSE(Val::AbsentBytes().BytesPresent());
  EXPECT_TRUE(Val::Bytes({}).BytesPresent());
  EXPECT_TRUE(Val::BytesView({}).BytesPresent());
  EXPECT_EQ(Val::AbsentList().AsList(), nullptr);
  EXPECT_NE(Val::OfList({}).AsList(), nullptr);
}

// A default-made value reads as no text, absent bytes and null containers
// through every accessor, whatever the memory held before.
TEST(ValTest, ADefaultMadeValueSetsEveryByte) {
  alignas(Val) unsigned char mem[sizeof(Val)];
  // The non-zero fill makes a member that the constructor leaves unset show up as garbage; in
  // zeroed memory it would pass as null or 0 by luck.
  std::memset(mem, 0xa5, sizeof(mem));
  Val* v = new (mem) Val;  // default-initialised, as a local `Val v;` is
  EXPECT_TRUE(v->IsNil());
  EXPECT_TRUE(v->AsStr().empty());
  EXPECT_TRUE(v->AsBytes().empty());
  EXPECT_FALSE(v->BytesPresent());
  EXPECT_EQ(v->AsMap(), nullptr);
  EXPECT_EQ(v->AsList(), nullptr);
  EXPECT_EQ(v->AsInt(), 0);
  // Placement new puts the object into the local array, so the destructor has to be called by hand
  // and nothing is deleted.
  v->~Val();
}

// Sizes as the value limit counts them, and its message with and without
// the setting that chose the limit.
TEST(ValueLimit, SizesAndMessages) {
  auto map = tcommon::NewMap();
  map->PutStr("key", "0123456789");          // 8 + 3 + 10
  map->PutEmptySlice("list").AppendEmpty();  // 8 + 4 + (8 + 0)
  struct Case {
    const char* name;
    Val v;
    int64_t want;
  };
  // An entry costs 8 bytes on top of its content. The list holds "ab" and an int: 8 + 2 for the
  // first and 8 + 8 for the second, 26 in all.
  const Case cases[] = {
      {"nil", Val(), 0},
      {"int", Val::Int(7), 8},
      {"text", Val::Str(std::string(1000, 'x')), 1000},
      {"bytes", Val::Bytes(std::vector<uint8_t>(300, 1)), 300},
      {"list", Val::OfList({Val::Str("ab"), Val::Int(1)}), 8 + 2 + 8 + 8},
      {"map", Val::OfMap({{"k", Val::Str("abc")}}), 8 + 1 + 3},
      {"data-model map", Val::OfPMap(*map), 21 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound of 1 MiB lies far above the largest case, so counting is never cut short and the
    // full size is compared.
    EXPECT_EQ(ValueSize(c.v, 1 << 20), c.want);
  }
  // Counting stops once past the bound.
  ValList many(1000, Val::Str(std::string(100, 'x')));
  // Each entry counts 8 + 100, so the total passes 500 at the fifth one with 540. A full count
  // would give 108000.
  EXPECT_LT(ValueSize(Val::OfList(many), 500), 1000);

  // The limit is inclusive: a text of exactly 100 bytes passes and one of 101 fails.
  Context limited = WithValueLimit(Context::Background(), {.bytes = 100, .setting = "max_value_size"});
  EXPECT_FALSE(CheckValueSize(limited, Val::Str(std::string(100, 'x'))));
  EXPECT_EQ(CheckValueSize(limited, Val::Str(std::string(101, 'x'))).Message(),
            "value of 101 bytes exceeds the limit of 100 bytes set by max_value_size");
  // Passing the size as a number tests the 64 MiB default without building such a value. The
  // background context carries no setting, so the message ends after the limit.
  EXPECT_EQ(CheckValueSize(Context::Background(), kDefaultMaxValueSize + 1).Message(),
            "value of 67108865 bytes exceeds the limit of 67108864 bytes");
  EXPECT_FALSE(CheckValueSize(Context::Background(), kDefaultMaxValueSize));
}

TEST(ValTest, ShortTextsAndBytesNeedNoOwner) {
  Val s = Val::Str("short text");
  EXPECT_EQ(s.Owner(), nullptr);
  Val copy = s;  // the inline text moves with the value
  // Overwriting the source proves that the copy holds its own characters; a view into s would no
  // longer read "short text".
  s = Val();
  EXPECT_EQ(copy.AsStr(), "short text");
  Val long_text = Val::Str(std::string(100, 'x'));
  EXPECT_NE(long_text.Owner(), nullptr);
  EXPECT_EQ(long_text.AsStr(), std::string(100, 'x'));
  Val b = Val::BytesCopy(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(b.Owner(), nullptr);
  EXPECT_EQ(b.AsBytes().size(), 2u);
  // A default string_view has a null data pointer, which must still give an empty text.
  EXPECT_EQ(Val::Str(std::string_view()).AsStr(), "");
  std::string borrowed = "borrowed";
  // Equal data pointers show that View borrows the characters, so the string has to outlive the
  // value.
  EXPECT_EQ(Val::View(borrowed).AsStr().data(), borrowed.data());
}

TEST(ValTest, TypeNamesAndTextForms) {
  TypedList ints;
  ints.elem = Num::Int32;
  ints.ints = {1, -2};
  // Times print in their own offset: one second before the epoch at -5400 seconds is 23:59:59 less
  // 1h30, hence 22:29:59-01:30. A record prints its type name as its text, which works even with a
  // null pointer.
  struct {
    Val v;
    const char* type;
    const char* text;
  } cases[] = {
      {Val(), "<nil>", "<nil>"},
      {Val::Str("a b"), "string", "a b"},
      {Val::Int(-3), "int64", "-3"},
      {Val::Float(0.1), "float64", "0.1"},
      {Val::Float(1e21), "float64", "1e+21"},
      {Val::Bool(false), "bool", "false"},
      {Val::Bytes({1, 2}), "[]uint8", "[1 2]"},
      {Val::OfTime(At(0, 5, 0)), "time", "1970-01-01T00:00:00.000000005Z"},
      {Val::OfTime(At(-1, 0, -5400)), "time", "1969-12-31T22:29:59-01:30"},
      {Val::OfDuration({42}), "duration", "42ns"},
      {PStr("x"), "tcommon.Value", "x"},
      {AMap({{"a", Val::Int(1)}}), "tcommon.Map", "map[a:1]"},
      {ASlice({Val::Int(1)}), "tcommon.Slice", "[1]"},
      {Map({{"k", Val::Str("v")}}), "map[string]interface {}", "map[k:v]"},
      {List({Val::Int(1), Val::Str("a")}), "[]interface {}", "[1 a]"},
      {Val::OfTypedList(ints), "[]int32", "[1 -2]"},
      {Val::NarrowUnsigned(Num::Uint64, 18446744073709551615u), "uint64", "18446744073709551615"},
      {Val::Float32(0.5f), "float32", "0.5"},
      {Val::Record(nullptr, "tlog.LogRecord"), "tlog.LogRecord", "tlog.LogRecord"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.TypeName(), c.type);
    EXPECT_EQ(c.v.String(), c.text);
  }
}

TEST(ValTest, Json) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    Val v;
    const char* want;  // nullptr: the conversion fails
  } cases[] = {
      {Val(), "null"},
      {Val::Int(-12), "-12"},
      {Val::Float(1e-7), "1e-07"},
      {Val::Float(1.5e-7), "1.5e-07"},
      {Val::Float(1e21), "1e+21"},
      {Val::Float(1e-6), "0.000001"},
      {Val::Float(123456789.0), "123456789"},
      {Val::Float(-0.0), "-0"},
      {Val::Float(std::nan("")), nullptr},
      {Val::Float(inf), nullptr},
      {List({Val::Float(-inf)}), nullptr},
      {Val::Bool(true), "true"},
      {Val::Str("q\"\\\t\n\r\x01<>&\u2028\u2029\xff\xc3(é"),
       "\"q\\\"\\\\\\t\\n\\r\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd\\ufffd(é\""},
      {Val::Bytes({0x01, 0xAB}), "\"Aas=\""},
      {Val::AbsentBytes(), "null"},
      {Map({{"b", Val::Int(1)}, {"a", List({Val(), Val::Bool(false)})}}), "{\"a\":[null,false],\"b\":1}"},
      {Map({{"\x01", Val::Int(1)}, {"\"", Val::Int(2)}}), "{\"\\\"\":2,\"\\u0001\":1}"},
      {AMap({{"x", Val::Bytes({})}}), "{\"x\":null}"},
      {ASlice({Val::Float(2.5)}), "[2.5]"},
      {PMapValue({{"n", Val::Int(1)}}), "{\"n\":1}"},
      {Val::OfTime(At(1, 120000000, 3600)), "\"1970-01-01T01:00:01.12+01:00\""},
      {Val::OfTime(At(-62167219201)), nullptr},  // year -1
      {Val::OfTime(At(253402300800)), nullptr},  // year 10000
      {Val::OfDuration({-5}), "-5"},
      {Val::NarrowUnsigned(Num::Uint64, 18446744073709551615u), "18446744073709551615"},
      {Val::Float32(0.1f), "0.1"},
      {Val::Record(nullptr, "tlog.LogRecord"), nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> r = ToJson(c.v);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.v.String();
      continue;
    }
    // ASSERT leaves the test at once, so the failed result is not dereferenced on the next line.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ValTest, RawFormsOfAttributeValues) {
  auto owned = tcommon::NewMap();
  tcommon::Map m = *owned;
  m.PutStr("s", "x");
  m.PutInt("i", 1);
  m.PutEmptyBytes("b");
  m.PutEmptySlice("l").AppendEmpty().SetDouble(0.5);
  m.PutEmpty("e");
  m.PutInt("i", 2);  // the pair is set again
  Result<Val> raw = AsRaw(m);
  ASSERT_TRUE(raw.ok());
  // Setting "i" twice leaves one pair with the later value, and the keys come out sorted, not in
  // the order they were put.
  EXPECT_EQ(*ToJson(*raw), "{\"b\":null,\"e\":null,\"i\":2,\"l\":[0.5],\"s\":\"x\"}");
  EXPECT_EQ(raw->AsMap()->at("s").Owner(), nullptr);  // a copy, not a view
  // The null printed for "b" therefore comes from an absent Bytes value, not from a Nil one.
  EXPECT_EQ(raw->AsMap()->at("b").Kind(), ValKind::Bytes);
  EXPECT_FALSE(raw->AsMap()->at("b").BytesPresent());
  auto empty = tcommon::NewMap();
  Result<Val> none = AsRaw(*empty);
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none->AsMap(), nullptr);  // present even when empty
}

TEST(ValTest, FromRaw) {
  auto owned = tcommon::NewValueEmpty();
  tcommon::Value v = *owned;
  // Unsigned 64-bit input keeps its bits and is read back as signed: 2^64 - 1 becomes -1 and 2^63
  // becomes the smallest int64. A float32 is widened to double, so 0.1f shows the digits
  // 0.10000000149011612, where ToJson on the float32 itself gives 0.1.
  struct {
    Val raw;
    const char* json;  // of the value after; or the error text
    bool fails = false;
  } cases[] = {
      {Val(), "null"},
      {Val::Str("t"), "\"t\""},
      {Val::Int(-1), "-1"},
      {Val::NarrowUnsigned(Num::Uint64, 18446744073709551615u), "-1"},
      {Val::NarrowUnsigned(Num::Uint, 9223372036854775808u), "-9223372036854775808"},
      {Val::Narrow(Num::Int8, -5), "-5"},
      {Val::NarrowUnsigned(Num::Uint8, 200), "200"},
      {Val::Float32(0.1f), "0.10000000149011612"},
      {Val::Bool(true), "true"},
      {Val::Bytes({1}), "\"AQ==\""},
      {Map({{"a", Val::Int(1)}}), "{\"a\":1}"},
      {List({Val::Str("x")}), "[\"x\"]"},
      {Val::OfTime(At(0)), "<Invalid value type time>", true},
      {Val::OfDuration({1}), "<Invalid value type duration>", true},
      {PInt(1), "<Invalid value type tcommon.Value>", true},
      {AMap({}), "<Invalid value type tcommon.Map>", true},
      {Val::OfTypedList({}), "<Invalid value type []string>", true},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a failing conversion can be seen to leave the target alone.
    v.SetStr("before");
    Error err = FromRaw(v, c.raw);
    if (c.fails) {
      EXPECT_EQ(err.Message(), c.json);
      EXPECT_EQ(v.Str(), "before");  // unchanged
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(*ToJson(Val::OfValue(v)), c.json);
  }
  // Failing entries stay Empty, every entry is converted, the errors joined.
  Error err = FromRaw(v, Map({{"a", Val::OfTime(At(0))}, {"b", Val::Int(2)}, {"c", Val::OfDuration({1})}}));
  EXPECT_EQ(err.Message(), "<Invalid value type time>; <Invalid value type duration>");
  // Unlike a failing scalar, a map with failing entries does replace the old value, so the target
  // is changed although an error is returned.
  EXPECT_EQ(*ToJson(Val::OfValue(v)), "{\"a\":null,\"b\":2,\"c\":null}");
}

TEST(ValTest, WalksStopAtTheNestingLimit) {
  // The shallowest nesting and the deepest one allowed; both must pass every conversion.
  for (int depth : {1, kMaxValueDepth}) {
    SCOPED_TRACE(depth);
    Val attr = NestedAMap(depth);
    EXPECT_EQ(NestingDepth(attr), depth);
    Result<Val> raw = AsRaw(attr.AsPMap());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(NestingDepth(*raw), depth);
    EXPECT_TRUE(ToJson(attr).ok());
    EXPECT_TRUE(ToJson(NestedList(depth)).ok());
    auto owned = tcommon::NewValueEmpty();
    EXPECT_FALSE(FromRaw(*owned, NestedList(depth)));
  }
  // One level too many, and far too many: the walks must give the same answer for both.
  for (int depth : {kMaxValueDepth + 1, 1000}) {
    SCOPED_TRACE(depth);
    Val attr = NestedAMap(depth);
    EXPECT_EQ(NestingDepth(attr), kMaxValueDepth + 1);  // counted no further
    Result<Val> raw = AsRaw(attr.AsPMap());
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().Message(), "value nested deeper than 100 levels");
    EXPECT_TRUE(Is(ToJson(attr).error(), DepthError()));
    EXPECT_TRUE(Is(ToJson(NestedList(depth)).error(), DepthError()));
    auto owned = tcommon::NewValueEmpty();
    EXPECT_TRUE(Is(FromRaw(*owned, NestedList(depth)), DepthError()));
    // The text form has no way to report an error, so a value that is too deep is printed as this
    // marker in whole, not just in its deepest part.
    EXPECT_EQ(attr.String(), "[...]");
    EXPECT_EQ(NestedList(depth).String(), "[...]");
  }
}

// Getter contracts and literals.

class Counting final : public Getter<K> {
 public:
  // The result differs on every call (1, 2, ...), so this getter stands for a path whose value is
  // known only by evaluating it.
  Result<Val> Get(const Context&, K*) const override { return Val::Int(++calls); }
  // Mutable because Get is const.
  mutable int calls = 0;
};

TEST(GetterTest, LiteralValues) {
  GetterPtr<K> five = NewLiteral<K>(Val::Int(5));
  EXPECT_TRUE(IsLiteral(*five));
  std::optional<Val> v = GetLiteralValue(*five);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsInt(), 5);
  // Evaluated with any context, the literal ignores it.
  K tctx;
  EXPECT_EQ(five->Get(Context::Background(), &tctx)->AsInt(), 5);

  Counting path;
  EXPECT_FALSE(IsLiteral(path));
  EXPECT_EQ(GetLiteralValue(path), std::nullopt);
  EXPECT_EQ(path.calls, 0);  // never evaluated to find out

  OptionalLiteral<K, bool> absent(std::nullopt);
  // The outer optional says whether the getter is a literal, the inner one whether that literal
  // has a value. Here the outer is set and the inner empty; in_place is needed, since nullopt
  // alone would leave the outer one empty and mean "not a literal".
  EXPECT_EQ(GetLiteralValue(absent), std::optional<std::optional<bool>>(std::in_place, std::nullopt));
}

TEST(GetterTest, StandardGetSetterPassesValuesAndErrorsUnchanged) {
  const Error refused = Error::Sentinel("refused");
  Val seen;
  K* seen_ctx = nullptr;
  // The setter captures seen and seen_ctx by reference, so both are declared before gs and outlive
  // it.
  StandardGetSetter<K> gs([](const Context&, K*) -> Result<Val> { return Val::Str("got"); },
                          [&](const Context&, K* tctx, const Val& v) {
                            seen = v;
                            seen_ctx = tctx;
                            return refused;
                          });
  K tctx;
  EXPECT_EQ(gs.Get(Context::Background(), &tctx)->AsStr(), "got");
  Val big = List({Val::Int(1)});
  Error err = gs.Set(Context::Background(), &tctx, big);
  // The setter's own error comes back, not wrapped in another one.
  EXPECT_EQ(err, refused);
  EXPECT_EQ(seen.AsList(), big.AsList());  // the same list, not a copy
  EXPECT_EQ(seen_ctx, &tctx);
}

TEST(GetterTest, TypeErrorIsFoundAnywhereInTheChain) {
  Error te = NewTypeError("expected string but got nil");
  EXPECT_EQ(te.Message(), "expected string but got nil");
  EXPECT_TRUE(IsTypeError(te));
  EXPECT_TRUE(IsTypeError(Errorf("outer: {}", te)));
  EXPECT_TRUE(IsTypeError(Join({Error::New("a"), te})));
  // The same text in a plain error does not count: the kind of the error decides, not its message.
  EXPECT_FALSE(IsTypeError(Error::New("expected string but got nil")));
}

}  // namespace
}  // namespace quarnel::tsl
