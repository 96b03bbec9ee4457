/*
 * Checks how a Val becomes a typed result, first by calling the Coerce functions over a table of
 * inputs and then through the getters built on them. The table compares text, so ShowValue and
 * Show render results of different types and Of hides those types behind one signature. The later
 * tests use two kinds of source: a literal, which is converted once while the getter is built, and
 * a stub such as PathLike, which is asked during Get. They pin down which errors are wrapped,
 * which results share storage with their source and which refuse writes.
 */
#include "tsl/typed_getter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tsl/testing/values.h"

namespace quarnel::tsl {
namespace {

using namespace testing;  // NOLINT
using K = TestContext;

// Quotes are added without escaping, so JSON text keeps its own quotes inside them: the list text
// ["x"] shows as "["x"]".
std::string ShowValue(const Text& t) { return "\"" + std::string(t.View()) + "\""; }
std::string ShowValue(int64_t i) { return std::to_string(i); }
std::string ShowValue(double f) { return fmt::format("{}", f); }
std::string ShowValue(bool b) { return b ? "true" : "false"; }
// FormatTime adds no quotes, whereas the StringLike row for a time expects two pairs: one from the
// JSON form and one from showing the resulting text.
std::string ShowValue(Time t) { return FormatTime(t); }
std::string ShowValue(Duration d) { return std::to_string(d.nanos) + "ns"; }
std::string ShowValue(const ByteSeq& b) {
  // Each byte adds a space and two hex digits, so an empty sequence shows as the bare word and
  // differs from the none of an absent optional.
  std::string out = "bytes";
  for (uint8_t x : b.View()) out += fmt::format(" {:02x}", x);
  return out;
}
// ToJson can refuse the content, for example a non-finite double. The question mark then gives the
// row something to compare instead of reading a result that is not there.
std::string ShowValue(const PMapRef& m) { return "map " + ToJson(m.v).value_or(std::string("?")); }
std::string ShowValue(const PSliceRef& s) { return "slice " + ToJson(s.v).value_or(std::string("?")); }
// An empty optional becomes none without quotes, so it cannot be mistaken for a text result that
// spells the same word.
template <class T>
std::string ShowValue(const std::optional<T>& o) {
  return o ? ShowValue(*o) : std::string("none");
}
// What a conversion gave: its value, or its error marked by whether it is a TypeError.
template <class T>
std::string Show(const Result<T>& r) {
  // The error has to be tested before the result is dereferenced. The prefix separates a value of
  // the wrong kind from one that was accepted but could not be converted: Int of a float64 is a
  // TypeError, while IntLike of "12.5" is a plain error.
  if (!r.ok()) return (IsTypeError(r.error()) ? "TypeError: " : "error: ") + r.error().Message();
  return ShowValue(*r);
}

using Conversion = std::function<std::string(const Val&)>;
// T differs between the Coerce functions, so Show is applied inside the lambda and only a string
// comes out. That is what lets conversions with different result types sit in one map.
template <class T>
Conversion Of(Result<T> (*f)(const Val&)) {
  return [f](const Val& v) { return Show(f(v)); };
}

// Fills ints alone, so elem has to be an integer kind or Bool: TypedList::size() counts strings or
// floats for the other kinds and would see an empty list. Unsigned elements are given by their
// bits, so -1 with Num::Uint64 is the largest uint64.
Val Typed(Num elem, std::vector<int64_t> ints) {
  TypedList l;
  l.elem = elem;
  l.ints = std::move(ints);
  return Val::OfTypedList(std::move(l));
}
Val TypedFloats(Num elem, std::vector<double> floats) {
  TypedList l;
  l.elem = elem;
  l.floats = std::move(floats);
  return Val::OfTypedList(std::move(l));
}
Val TypedStrings(std::vector<std::string> s) {
  TypedList l;
  l.elem = Num::String;
  l.strings = std::move(s);
  return Val::OfTypedList(std::move(l));
}

// getter is a key of the conversion map and want is the text that Show must give, so rows for
// different result types share one struct.
struct Case {
  const char* getter;
  Val in;
  const char* want;
};

// Text is parsed by different rules per target. IntLike reads decimal digits with an optional
// sign, so 0x10 and 1_000 fail. FloatLike takes 1_000.5 and hex with a p exponent, so 0x1p-2 is
// 0.25 but 0x1 fails. A float too small becomes 0, as 1e-400 does, while one too large is an
// error, as 1e400 is.
TEST(TypedGetterTest, Coercions) {
  const std::map<std::string, Conversion> conv = {
      {"String", Of(&CoerceString)},
      {"Int", Of(&CoerceInt)},
      {"Float", Of(&CoerceFloat)},
      {"Bool", Of(&CoerceBool)},
      {"Time", Of(&CoerceTime)},
      {"Duration", Of(&CoerceDuration)},
      {"PMap", Of(&CoercePMap)},
      {"PSlice", Of(&CoercePSlice)},
      {"StringLike", Of(&CoerceStringLike)},
      {"IntLike", Of(&CoerceIntLike)},
      {"FloatLike", Of(&CoerceFloatLike)},
      {"BoolLike", Of(&CoerceBoolLike)},
      {"ByteSliceLike", Of(&CoerceByteSliceLike)},
  };
  // NaN ends differently per target: StringLike refuses it, IntLike gives the smallest int64, and
  // BoolLike gives true, in line with NaN comparing unequal to zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // IntLike cuts floats toward zero, so 12.9 gives 12 and -0.9 gives 0. Floats outside int64 give
  // its minimum: 9223372036854775808.0 is 2^63, one past the maximum, while 9223372036854774784.0
  // is the largest double below it and converts exactly. ByteSliceLike writes a number as eight
  // bytes, highest first, so 256 ends in 01 00. The same double reads 1e-07 from a plain float but
  // 1e-7 from an attribute value.
  const Case cases[] = {
      // Strict getters: their kind and the attribute value of that kind only.
      {"String", Val::Str("x"), "\"x\""},
      {"String", PStr("y"), "\"y\""},
      {"String", PInt(1), "TypeError: expected string but got Int"},
      {"String", Val::Int(1), "TypeError: expected string but got int64"},
      {"String", Val(), "TypeError: expected string but got nil"},
      {"String", Val::Bytes({1}), "TypeError: expected string but got []uint8"},
      {"Int", Val::Int(-4), "-4"},
      {"Int", PInt(9), "9"},
      {"Int", PEmpty(), "TypeError: expected int64 but got Empty"},
      {"Int", Val(), "TypeError: expected int64 but got nil"},
      {"Int", Val::Narrow(Num::Int, 3), "TypeError: expected int64 but got int"},
      {"Int", Val::Float(1), "TypeError: expected int64 but got float64"},
      {"Float", Val::Float(1.5), "1.5"},
      {"Float", PDouble(2.5), "2.5"},
      {"Float", Val::Int(1), "TypeError: expected float64 but got int64"},
      {"Float", PInt(1), "TypeError: expected float64 but got Int"},
      {"Bool", Val::Bool(true), "true"},
      {"Bool", PBool(false), "false"},
      {"Bool", Val::Str("true"), "TypeError: expected bool but got string"},
      {"Bool", PStr("true"), "TypeError: expected bool but got Str"},
      {"Time", Val::OfTime(At(0)), "1970-01-01T00:00:00Z"},
      {"Time", Val(), "TypeError: expected time but got nil"},
      {"Time", PInt(0), "TypeError: expected time but got tcommon.Value"},
      {"Time", Val::OfDuration({1}), "TypeError: expected time but got duration"},
      {"Duration", Val::OfDuration({7}), "7ns"},
      {"Duration", Val::Int(7), "TypeError: expected duration but got int64"},
      {"Duration", Val(), "TypeError: expected duration but got nil"},
      // Maps.
      {"PMap", AMap({{"a", Val::Int(1)}}), "map {\"a\":1}"},
      {"PMap", PMapValue({{"b", Val::Bool(true)}}), "map {\"b\":true}"},
      {"PMap", Map({{"c", Val::Str("x")}}), "map {\"c\":\"x\"}"},
      {"PMap", Val::AbsentMap(), "map {}"},
      {"PMap", Map({{"t", Val::OfTime(At(0))}}), "error: <Invalid value type time>"},
      {"PMap", Val(), "TypeError: expected tcommon.Map but got nil"},
      {"PMap", PStr("x"), "TypeError: expected tcommon.Map but got Str"},
      {"PMap", List({}), "TypeError: expected tcommon.Map but got []interface {}"},
      // Slices.
      {"PSlice", ASlice({Val::Int(1)}), "slice [1]"},
      {"PSlice", PSliceValue({Val::Str("a")}), "slice [\"a\"]"},
      {"PSlice", List({Val::Int(1), Val::Str("b")}), "slice [1,\"b\"]"},
      {"PSlice", List({}), "slice []"},
      {"PSlice", List({Val::OfDuration({1})}), "error: <Invalid value type duration>"},
      {"PSlice", TypedStrings({"a", "b"}), "slice [\"a\",\"b\"]"},
      {"PSlice", TypedStrings({}), "slice []"},
      {"PSlice", Typed(Num::Bool, {1, 0}), "slice [true,false]"},
      {"PSlice", TypedFloats(Num::Float64, {0.5}), "slice [0.5]"},
      {"PSlice", TypedFloats(Num::Float32, {static_cast<double>(0.1f)}), "slice [0.10000000149011612]"},
      {"PSlice", Typed(Num::Uint64, {-1}), "slice [-1]"},
      {"PSlice", Typed(Num::Uint32, {4294967295}), "slice [4294967295]"},
      {"PSlice", Typed(Num::Int16, {-2}), "slice [-2]"},
      {"PSlice", Typed(Num::Int, {3}), "slice [3]"},
      {"PSlice", Typed(Num::Int8, {1}), "TypeError: expected tcommon.Slice but got []int8"},
      {"PSlice", Val::Bytes({1}), "TypeError: expected tcommon.Slice but got []uint8"},
      {"PSlice", PStr("x"), "TypeError: expected tcommon.Slice but got Str"},
      {"PSlice", Val(), "TypeError: expected tcommon.Slice but got nil"},
      // Like getters: no value is no value, never an error.
      {"StringLike", Val(), "none"},
      {"IntLike", Val(), "none"},
      {"FloatLike", Val(), "none"},
      {"BoolLike", Val(), "none"},
      {"ByteSliceLike", Val(), "none"},
      {"StringLike", Val::Str("s"), "\"s\""},
      {"StringLike", PEmpty(), "\"\""},
      {"StringLike", PInt(12), "\"12\""},
      {"StringLike", PDouble(1e-7), "\"1e-7\""},
      {"StringLike", Val::Float(1e-7), "\"1e-07\""},
      {"StringLike", Val::Float(1e21), "\"1e+21\""},
      {"StringLike", Val::Float(123456789.0), "\"123456789\""},
      {"StringLike", Val::Float(nan), "TypeError: unsupported type: float64"},
      {"StringLike", Val::Int(-3), "\"-3\""},
      {"StringLike", Val::Bool(true), "\"true\""},
      {"StringLike", AMap({{"k", Val::Str("<a>")}}), "\"{\"k\":\"\\u003ca\\u003e\"}\""},
      {"StringLike", Map({{"b", Val::Int(1)}, {"a", Val::Int(2)}}), "\"{\"a\":2,\"b\":1}\""},
      {"StringLike", ASlice({Val::Bool(false), Val()}), "\"[false,null]\""},
      {"StringLike", Val::Bytes({0x01, 0xAB}), "\"01ab\""},
      {"StringLike", Val::Bytes({}), "\"\""},
      {"StringLike", PBytes({0x01, 0xAB}), "\"Aas=\""},
      {"StringLike", TypedStrings({"x"}), "\"[\"x\"]\""},
      {"StringLike", Val::OfTime(At(1, 500000000, 3600)), "\"\"1970-01-01T01:00:01.5+01:00\"\""},
      {"StringLike", Val::OfDuration({1500}), "\"1500\""},
      {"StringLike", Val::OfTraceID({}), "TypeError: unsupported type: tcommon.TraceID"},
      {"IntLike", Val::Str("42"), "42"},
      {"IntLike", Val::Str("+7"), "7"},
      {"IntLike", Val::Str("-007"), "-7"},
      {"IntLike", Val::Str("-9223372036854775808"), "-9223372036854775808"},
      {"IntLike", Val::Str("12.5"), "error: parse int \"12.5\": invalid syntax"},
      {"IntLike", Val::Str("1_000"), "error: parse int \"1_000\": invalid syntax"},
      {"IntLike", Val::Str(" 1"), "error: parse int \" 1\": invalid syntax"},
      {"IntLike", Val::Str("0x10"), "error: parse int \"0x10\": invalid syntax"},
      {"IntLike", Val::Str(""), "error: parse int \"\": invalid syntax"},
      {"IntLike", Val::Str("9223372036854775808"), "error: parse int \"9223372036854775808\": value out of range"},
      {"IntLike", PStr("-5"), "-5"},
      {"IntLike", Val::Float(12.9), "12"},
      {"IntLike", Val::Float(-12.9), "-12"},
      {"IntLike", Val::Float(-0.9), "0"},
      {"IntLike", Val::Float(nan), "-9223372036854775808"},
      {"IntLike", Val::Float(1e300), "-9223372036854775808"},
      {"IntLike", Val::Float(-std::numeric_limits<double>::infinity()), "-9223372036854775808"},
      {"IntLike", Val::Float(9223372036854775808.0), "-9223372036854775808"},
      {"IntLike", Val::Float(-9223372036854775808.0), "-9223372036854775808"},
      {"IntLike", Val::Float(9223372036854774784.0), "9223372036854774784"},
      {"IntLike", PDouble(nan), "-9223372036854775808"},
      {"IntLike", Val::Bool(true), "1"},
      {"IntLike", PBool(false), "0"},
      {"IntLike", PMapValue({}), "TypeError: unsupported value type: Map"},
      {"IntLike", PEmpty(), "TypeError: unsupported value type: Empty"},
      {"IntLike", Val::Narrow(Num::Int, 1), "TypeError: unsupported type: int"},
      {"FloatLike", Val::Str("1e3"), "1000"},
      {"FloatLike", Val::Str("0x1p-2"), "0.25"},
      {"FloatLike", Val::Str("0x_1.8P1"), "3"},
      {"FloatLike", Val::Str("1_000.5"), "1000.5"},
      {"FloatLike", Val::Str(".5"), "0.5"},
      {"FloatLike", Val::Str("-Infinity"), "-inf"},
      {"FloatLike", Val::Str("+inf"), "inf"},
      {"FloatLike", Val::Str("NaN"), "nan"},
      {"FloatLike", Val::Str("1e-400"), "0"},
      {"FloatLike", Val::Str("-nan"), "error: parse float \"-nan\": invalid syntax"},
      {"FloatLike", Val::Str("0x1"), "error: parse float \"0x1\": invalid syntax"},
      {"FloatLike", Val::Str("1e400"), "error: parse float \"1e400\": value out of range"},
      {"FloatLike", Val::Str("1__0"), "error: parse float \"1__0\": invalid syntax"},
      {"FloatLike", Val::Str("_1"), "error: parse float \"_1\": invalid syntax"},
      {"FloatLike", Val::Str("1_"), "error: parse float \"1_\": invalid syntax"},
      {"FloatLike", Val::Str("1e"), "error: parse float \"1e\": invalid syntax"},
      {"FloatLike", Val::Str("."), "error: parse float \".\": invalid syntax"},
      {"FloatLike", Val::Str("1.5 "), "error: parse float \"1.5 \": invalid syntax"},
      {"FloatLike", Val::Int(3), "3"},
      {"FloatLike", Val::Bool(true), "1"},
      {"FloatLike", PInt(2), "2"},
      {"FloatLike", PStr("2.5"), "2.5"},
      {"FloatLike", PMapValue({}), "TypeError: unsupported value type: Map"},
      {"FloatLike", Val::Float32(1.0f), "TypeError: unsupported type: float32"},
      {"BoolLike", Val::Str("True"), "true"},
      {"BoolLike", Val::Str("F"), "false"},
      {"BoolLike", Val::Str("yes"), "error: parse bool \"yes\": invalid syntax"},
      {"BoolLike", Val::Int(2), "true"},
      {"BoolLike", Val::Narrow(Num::Int, 0), "false"},
      {"BoolLike", Val::Narrow(Num::Int32, 1), "TypeError: unsupported type: int32"},
      {"BoolLike", Val::Float(0.0), "false"},
      {"BoolLike", Val::Float(-0.0), "false"},
      {"BoolLike", Val::Float(nan), "true"},
      {"BoolLike", PDouble(0.5), "true"},
      {"BoolLike", PStr("0"), "false"},
      {"BoolLike", PSliceValue({}), "TypeError: unsupported value type: Slice"},
      {"ByteSliceLike", Val::Bytes({9, 8}), "bytes 09 08"},
      {"ByteSliceLike", Val::Str("ab"), "bytes 61 62"},
      {"ByteSliceLike", Val::Int(1), "bytes 00 00 00 00 00 00 00 01"},
      {"ByteSliceLike", Val::Int(-1), "bytes ff ff ff ff ff ff ff ff"},
      {"ByteSliceLike", Val::Float(1.0), "bytes 3f f0 00 00 00 00 00 00"},
      {"ByteSliceLike", Val::Bool(false), "bytes 00"},
      {"ByteSliceLike", PBool(true), "bytes 01"},
      {"ByteSliceLike", PBytes({}), "bytes"},
      {"ByteSliceLike", PBytes({5}), "bytes 05"},
      {"ByteSliceLike", PInt(256), "bytes 00 00 00 00 00 00 01 00"},
      {"ByteSliceLike", PEmpty(), "TypeError: unsupported value type: Empty"},
      {"ByteSliceLike", Val::OfDuration({1}), "TypeError: unsupported type: duration"},
  };
  for (const Case& c : cases) {
    // conv.at throws for a name that is not in the map, so a misspelt row fails the test instead
    // of being skipped. The streamed text identifies the row, since a failure in the loop reports
    // the same source line for each of them.
    EXPECT_EQ(conv.at(c.getter)(c.in), c.want) << c.getter << " of " << c.in.TypeName() << " " << c.in.String();
  }
}

TEST(TypedGetterTest, StringLikeOfNestedValuesStopsAtTheLimit) {
  // Val::OfValue stores a handle without ownership, so owned has to outlive the Vals made from it
  // below.
  auto owned = tcommon::NewValueEmpty();
  tcommon::Map m = owned->SetEmptyMap();
  // SetEmptyMap made level 1 and the loop adds kMaxValueDepth - 1 more, so m ends as the innermost
  // of exactly kMaxValueDepth maps. With a limit of 100 that is 99 turns.
  for (int i = 1; i < kMaxValueDepth; ++i) m = m.PutEmptyMap("a");
  ASSERT_TRUE(CoerceStringLike(Val::OfValue(*owned)).ok());
  m.PutEmptyMap("a");  // one level more
  auto r = CoerceStringLike(Val::OfValue(*owned));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DepthError());
  // The same excess is reported in two ways: a plain map that is too deep counts as an unsupported
  // type, while an attribute map keeps the depth error.
  EXPECT_EQ(Show(CoerceStringLike(NestedMap(kMaxValueDepth + 1))),
            "TypeError: unsupported type: map[string]interface {}");
  EXPECT_EQ(Show(CoerceStringLike(NestedAMap(kMaxValueDepth + 1))), "error: value nested deeper than 100 levels");
}

TEST(TypedGetterTest, ByteSliceLikeKeepsTheBytesItWasGiven) {
  // The length matters: short byte sequences are stored inside the Val itself, where a copy has
  // its own address, so comparing data pointers only makes sense for bytes held in shared storage.
  Val in = Val::Bytes(std::vector<uint8_t>(100, 7));
  auto r = CoerceByteSliceLike(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->View().data(), in.AsBytes().data());
}

// A getter that is not literal and yields what it was given, or fails.
class PathLike final : public Getter<K> {
 public:
  // Result<Val> is made from either a Val or an Error, so one class plays both the working and the
  // failing source.
  explicit PathLike(Result<Val> r) : r_(std::move(r)) {}
  // Neither argument is used, so a test over this source can pass a null K pointer.
  Result<Val> Get(const Context&, K*) const override { return r_; }

 private:
  Result<Val> r_;
};

TEST(TypedGetterTest, FailingGetterIsWrappedWithTheTypedGetterClass) {
  const Error boom = Error::Sentinel("boom");
  auto g = NewStandardIntLikeGetter<K>(std::make_shared<PathLike>(boom));
  ASSERT_TRUE(g.ok());
  K tctx;
  Result<std::optional<int64_t>> r = (*g)->Get(Context::Background(), &tctx);
  ASSERT_FALSE(r.ok());
  // The wrap puts the getter's class and its context type in front, and Is still finds boom
  // underneath. It is no TypeError because the source itself failed and no value of a wrong kind
  // was seen.
  EXPECT_EQ(r.error().Message(), "error getting value in tsl.StandardIntLikeGetter[testing.TestContext]: boom");
  EXPECT_TRUE(Is(r.error(), boom));
  EXPECT_FALSE(IsTypeError(r.error()));
}

TEST(TypedGetterTest, TypeErrorsAreBareAndFoundThroughWraps) {
  auto g = NewStandardStringGetter<K>(std::make_shared<PathLike>(PInt(1)));
  ASSERT_TRUE(g.ok());
  K tctx;
  auto r = (*g)->Get(Context::Background(), &tctx);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<TypeError>(r.error()), nullptr);
  // As also finds an error further down a chain, so finding one is not enough. Equal addresses
  // show that the TypeError is itself the outermost error.
  EXPECT_EQ(As<TypeError>(r.error()), r.error().get());  // not wrapped
  EXPECT_TRUE(IsTypeError(Errorf("outer: {}", r.error())));
}

// With a literal source the conversion runs while the getter is built. A bad literal therefore
// shows up in the returned Result, and a good one can be read with GetLiteralValue without any
// context.
TEST(TypedGetterTest, LiteralsAreFoldedAtConstruction) {
  // A wrong literal fails when the statement is bound.
  auto bad = NewStandardStringGetter<K>(NewLiteral<K>(Val::Int(1)));
  ASSERT_FALSE(bad.ok());
  // This is the conversion's own text, with no getter class in front.
  EXPECT_EQ(bad.error().Message(), "expected string but got int64");
  EXPECT_TRUE(IsTypeError(bad.error()));

  auto s = NewStandardStringGetter<K>(NewLiteral<K>(Val::Str("v")));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(IsLiteral(**s));
  EXPECT_EQ(GetLiteralValue(**s)->View(), "v");

  auto like = NewStandardIntLikeGetter<K>(NewLiteral<K>(Val::Str("42")));
  ASSERT_TRUE(like.ok());
  using FoldedIntLike = OptionalLiteral<K, int64_t>;
  EXPECT_NE(dynamic_cast<const FoldedIntLike*>(like->get()), nullptr);
  // The outer optional says whether the getter is literal, the inner one whether the literal has a
  // value.
  EXPECT_EQ(GetLiteralValue(**like), std::optional<std::optional<int64_t>>(42));
  auto none = NewStandardIntLikeGetter<K>(NewLiteral<K>(Val()));
  ASSERT_TRUE(none.ok());
  // std::in_place builds an outer optional that is present and holds an empty inner one: literal,
  // but without a value. A bare std::nullopt would instead mean not literal.
  EXPECT_EQ(GetLiteralValue(**none), std::optional<std::optional<int64_t>>(std::in_place, std::nullopt));
  // A string is an acceptable kind for FloatLike, so it is the parse that fails here, again during
  // construction.
  auto unparsable = NewStandardFloatLikeGetter<K>(NewLiteral<K>(Val::Str("x")));
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().Message(), "parse float \"x\": invalid syntax");

  // A folded map is one object for every evaluation.
  auto m = NewStandardPMapGetter<K>(NewLiteral<K>(Map({{"a", Val::Int(1)}})));
  ASSERT_TRUE(m.ok());
  // A null context is enough because the stored value is returned without asking the source.
  auto first = (*m)->Get(Context::Background(), nullptr);
  auto second = (*m)->Get(Context::Background(), nullptr);
  EXPECT_EQ(first->Map().GetOrig(), second->Map().GetOrig());
  try {
    // The stored map is handed out again by later calls, so it is read-only and the write throws.
    // If it were writable, key b would turn up in the results of later evaluations.
    first->Map().PutInt("b", 2);
    ADD_FAILURE() << "a folded map took a write";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "invalid access to shared data");
  }
  // Still one entry, so the refused write left nothing behind.
  EXPECT_EQ(second->Map().Len(), 1);
  auto folded_slice = NewStandardPSliceGetter<K>(NewLiteral<K>(List({Val::Int(1)})));
  ASSERT_TRUE(folded_slice.ok());
  // Slices follow the same rule: Get succeeds and it is the append that throws.
  EXPECT_THROW((*folded_slice)->Get(Context::Background(), nullptr)->Slice().AppendEmpty(), MisuseError);

  // Folding composes: a typed getter over a folded one is folded again.
  auto inner = NewStandardIntGetter<K>(NewLiteral<K>(Val::Int(3)));
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(GetLiteralValue(**inner), std::optional<int64_t>(3));

  // Over a getter that is not literal nothing is folded.
  auto path = NewStandardIntGetter<K>(std::make_shared<PathLike>(Val::Int(3)));
  ASSERT_TRUE(path.ok());
  EXPECT_FALSE(IsLiteral(**path));
  // The source would yield 3, but that is only known by calling Get, so the answer is the empty
  // outer optional and not 3.
  EXPECT_EQ(GetLiteralValue(**path), std::nullopt);
}

TEST(TypedGetterTest, ViewsOfAttributeValuesShareTheirStorage) {
  auto owned = tcommon::NewMap();
  tcommon::Map attrs = *owned;
  // attrs is now {m: {x: 1}}, and the getter below is handed the inner map as an attribute value.
  attrs.PutEmptyMap("m").PutInt("x", 1);
  auto g = NewStandardPMapGetter<K>(std::make_shared<PathLike>(Val::OfValue(attrs.Get("m").first)));
  ASSERT_TRUE(g.ok());
  auto r = (*g)->Get(Context::Background(), nullptr);
  ASSERT_TRUE(r.ok());
  // Written through the getter's result and counted through attrs: x and y make 2, so the result
  // is a view and not a copy. Unlike a folded literal it takes writes.
  r->Map().PutInt("y", 2);
  EXPECT_EQ(attrs.Get("m").first.Map().Len(), 2);
}

// Plays a settable path: Get hands out the context's attributes, while Set notes what arrived and
// returns err, which a test can fill in beforehand to make the set fail.
class RecordingSetter final : public GetSetter<K> {
 public:
  Result<Val> Get(const Context&, K* tctx) const override { return Val::OfPMap(tctx->attributes); }
  Error Set(const Context&, K*, const Val& v) const override {
    last_kind = v.Kind();
    // AsPMap is read for the PMap kind alone. Other kinds leave a null pointer, which cannot match
    // the storage of a real map.
    last_orig = v.Kind() == ValKind::PMap ? static_cast<const void*>(v.AsPMap().GetOrig()) : nullptr;
    return err;
  }
  Error err;
  // mutable because Set is const and still has to leave a record for the test.
  mutable ValKind last_kind = ValKind::Nil;
  mutable const void* last_orig = nullptr;
};

TEST(TypedGetterTest, PMapGetSetterSetsThroughThePathAsAnAttributeMap) {
  auto rec = std::make_shared<RecordingSetter>();
  rec->err = Error::Sentinel("refused");
  auto gs = NewStandardPMapGetSetter<K>(rec);
  ASSERT_TRUE(gs.ok());
  auto owned = tcommon::NewMap();
  K tctx{*owned};
  auto got = (*gs)->Get(Context::Background(), &tctx);
  ASSERT_TRUE(got.ok());
  // Equal storage means that writes through the result reach the context's own attributes.
  EXPECT_EQ(got->Map().GetOrig(), tctx.attributes.GetOrig());
  auto other = tcommon::NewMap();
  // The caller passes a map handle and not a Val. The recorder shows that it arrives as kind PMap
  // with the same storage, so it was neither copied nor turned into a plain map.
  Error err = (*gs)->Set(Context::Background(), &tctx, *other);
  EXPECT_TRUE(Is(err, rec->err));
  EXPECT_EQ(rec->last_kind, ValKind::PMap);
  EXPECT_EQ(rec->last_orig, other->GetOrig());
}

TEST(TypedGetterTest, PSliceGetSetterSetsThroughThePathAsAnAttributeSlice) {
  struct SliceSetter final : GetSetter<K> {
    Result<Val> Get(const Context&, K*) const override { return Val::OfPSlice(*slice); }
    Error Set(const Context&, K*, const Val& v) const override {
      kind = v.Kind();
      return {};
    }
    // Owned by the setter, so the handles that Get gives out stay valid as long as the setter
    // lives.
    tdata::Owned<tcommon::Slice> slice = tcommon::NewSlice();
    mutable ValKind kind = ValKind::Nil;
  };
  auto rec = std::make_shared<SliceSetter>();
  auto gs = NewStandardPSliceGetSetter<K>(rec);
  ASSERT_TRUE(gs.ok());
  EXPECT_EQ((*gs)->Get(Context::Background(), nullptr)->Slice().GetOrig(), rec->slice->GetOrig());
  // An Error is true when it holds a failure, so false means that the set was accepted.
  EXPECT_FALSE((*gs)->Set(Context::Background(), nullptr, *rec->slice));
  EXPECT_EQ(rec->kind, ValKind::PSlice);
}

TEST(TypedGetterTest, NewPSliceFromGivesAPresentSlice) {
  // A list without elements still gives a slice with storage behind it, so an empty result can be
  // told from a refused one.
  auto s = NewPSliceFrom(TypedList{});
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->Slice().GetOrig(), nullptr);
  EXPECT_EQ(s->Slice().Len(), 0);
  TypedList bytes;
  // The element kind decides and not the content: this list is empty as well, yet it is refused
  // for being int8.
  bytes.elem = Num::Int8;
  EXPECT_FALSE(NewPSliceFrom(bytes).has_value());
}

}  // namespace
}  // namespace quarnel::tsl
