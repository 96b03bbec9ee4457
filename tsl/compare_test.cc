/*
 * Pins down the comparator by running all six operators on a pair of values and writing the
 * outcomes as a six-letter string, so one table row fixes the whole behaviour of that pair. The
 * table calls the free Compare function; a second test checks the methods of the shared comparator
 * object on one pair. A third test builds lists and maps at and beyond kMaxValueDepth, where
 * equality turns into mismatch. The last one checks internal::SameText against std::string
 * equality. The tests share constants and small value builders but no mutable state, so they can
 * run in any order.
 */
#include "tsl/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tsl/bool_expr.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl {
namespace {

using namespace testing;  // NOLINT

// The position here is the position of the letter in the result strings below. Lt sits at index 2,
// so the third letter of kLess is its T; reordering this array means rewriting all five constants.
constexpr CompareOp kOps[] = {CompareOp::Eq,  CompareOp::Ne,  CompareOp::Lt,
                              CompareOp::Lte, CompareOp::Gte, CompareOp::Gt};

// The six results in the order == != < <= >= >, as T and F.
std::string Results(const Val& a, const Val& b) {
  // For Int(1) and Int(2) the loop appends F for ==, T for !=, T for <, T for <=, F for >= and F
  // for >, which gives "FTTTFF", the value of kLess.
  std::string out;
  for (CompareOp op : kOps) out.push_back(Compare(a, b, op) ? 'T' : 'F');
  return out;
}

// Also the result for two values of the same equality-only kind that differ, and for NaN against
// itself, so this string alone does not show that the kinds are unrelated.
constexpr const char* kMismatch = "FTFFFF";
constexpr const char* kSame = "TFFTTF";  // equal, ordered kinds
// kLess and kGreater mirror each other: swapping the operands of an ordered pair turns one into
// the other.
constexpr const char* kLess = "FTTTFF";
constexpr const char* kGreater = "FTFFTT";
constexpr const char* kEqualOnly = "TFFFFF";  // equal, equality-only kinds

Val Nan() { return Val::Float(std::numeric_limits<double>::quiet_NaN()); }
// Bytes({}) is present with length zero, which the rows keep apart from Val::AbsentBytes().
Val Bytes(std::vector<uint8_t> b) { return Val::Bytes(std::move(b)); }
// The braces zero the array, so Trace(7) holds the same 16 bytes as the byte row that starts with
// 7. Their mismatch therefore comes from the kind and not from the content.
Val Trace(uint8_t first) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  return Val::OfTraceID(tcommon::TraceID(b));
}
// elem has to name the same element kind as the vector that is filled, here the strings.
Val Strings(std::vector<std::string> s) {
  TypedList l;
  l.elem = Num::String;
  l.strings = std::move(s);
  return Val::OfTypedList(std::move(l));
}

// a is the left operand, so a pair checked in both orders needs two rows: "Z" against "a" wants
// kLess, "a" against "Z" wants kGreater.
struct CompareCase {
  const char* name;
  Val a;
  Val b;
  const char* want;
};

// Some rows rest on details. 2^53+1 lies halfway between two float64 values and rounds to the even
// one, 2^53, so it equals that float. A key holding no value still counts as a key, so {a, b: nil}
// differs from {a}. A map nested in an attribute slice becomes plain when the slice is converted,
// while an attribute map inside a plain list stays as it is, so those two lists differ.
TEST(CompareTest, Matrix) {
  // The record rows use the address of this array as a record pointer. Taking it inside the
  // array's own initializer is allowed, since no element is read through it.
  const CompareCase cases[] = {
      // No value and what counts as no value.
      {"nil nil", Val(), Val(), kSame},
      {"nil int", Val(), Val::Int(1), kMismatch},
      {"int nil", Val::Int(1), Val(), kMismatch},
      {"nil empty text", Val(), Val::Str(""), kMismatch},
      {"empty text nil", Val::Str(""), Val(), kMismatch},
      {"nil false", Val(), Val::Bool(false), kMismatch},
      {"nil empty list", Val(), List({}), kMismatch},
      {"empty map nil", AMap({}), Val(), kMismatch},
      {"nil absent bytes", Val(), Val::AbsentBytes(), kSame},
      {"absent bytes nil", Val::AbsentBytes(), Val(), kSame},
      {"nil Empty value", Val(), PEmpty(), kSame},
      {"Empty value nil", PEmpty(), Val(), kSame},
      {"Empty value absent bytes", PEmpty(), Val::AbsentBytes(), kSame},
      {"nil Bytes value without bytes", Val(), PBytes({}), kSame},
      {"Bytes value without bytes nil", PBytes({}), Val(), kSame},
      {"absent bytes Bytes value without bytes", Val::AbsentBytes(), PBytes({}), kSame},
      {"Bytes value without bytes Empty value", PBytes({}), PEmpty(), kSame},
      {"absent bytes int", Val::AbsentBytes(), Val::Int(0), kMismatch},
      {"absent bytes present empty bytes", Val::AbsentBytes(), Bytes({}), kMismatch},
      {"present empty bytes absent bytes", Bytes({}), Val::AbsentBytes(), kMismatch},
      {"present empty bytes Bytes value without bytes", Bytes({}), PBytes({}), kSame},
      {"Bytes value without bytes present empty bytes", PBytes({}), Bytes({}), kMismatch},
      {"Empty value int", PEmpty(), Val::Int(0), kMismatch},
      // Texts.
      {"abc abd", Val::Str("abc"), Val::Str("abd"), kLess},
      {"ab abc", Val::Str("ab"), Val::Str("abc"), kLess},
      {"Z a", Val::Str("Z"), Val::Str("a"), kLess},
      {"a Z", Val::Str("a"), Val::Str("Z"), kGreater},
      {"high byte", Val::Str("\xc3\xa9"), Val::Str("z"), kGreater},
      {"text Str value", Val::Str("abc"), PStr("abc"), kSame},
      {"Str value text", PStr("b"), Val::Str("a"), kGreater},
      {"text 1 int 1", Val::Str("1"), Val::Int(1), kMismatch},
      {"int 1 text 1", Val::Int(1), Val::Str("1"), kMismatch},
      {"text bool", Val::Str("true"), Val::Bool(true), kMismatch},
      // Numbers.
      {"int int", Val::Int(-3), Val::Int(2), kLess},
      {"int 1 float 1", Val::Int(1), Val::Float(1.0), kSame},
      {"int 2 float 1.5", Val::Int(2), Val::Float(1.5), kGreater},
      {"float 1.5 int 2", Val::Float(1.5), Val::Int(2), kLess},
      {"Int value float", PInt(3), Val::Float(3.0), kSame},
      {"float Int value", Val::Float(3.0), PInt(3), kSame},
      {"int Double value", Val::Int(4), PDouble(4.5), kLess},
      {"2^53+1 2^53", Val::Int((int64_t{1} << 53) + 1), Val::Float(9007199254740992.0), kSame},
      {"NaN NaN", Nan(), Nan(), kMismatch},
      {"NaN int", Nan(), Val::Int(1), kMismatch},
      {"int NaN", Val::Int(1), Nan(), kMismatch},
      {"NaN Double value NaN", PDouble(std::nan("")), Nan(), kMismatch},
      {"zero negative zero", Val::Float(0.0), Val::Float(-0.0), kSame},
      {"int narrow int32", Val::Int(1), Val::Narrow(Num::Int32, 1), kMismatch},
      {"narrow int32 int", Val::Narrow(Num::Int32, 1), Val::Int(1), kMismatch},
      {"narrow narrow", Val::Narrow(Num::Int32, 1), Val::Narrow(Num::Int32, 1), kEqualOnly},
      {"narrow kinds differ", Val::Narrow(Num::Int32, 1), Val::Narrow(Num::Int16, 1), kMismatch},
      {"int float32", Val::Int(1), Val::Float32(1.0f), kMismatch},
      // Bools.
      {"false true", Val::Bool(false), Val::Bool(true), kLess},
      {"true false", Val::Bool(true), Val::Bool(false), kGreater},
      {"true true", Val::Bool(true), Val::Bool(true), kSame},
      {"bool Bool value", Val::Bool(true), PBool(true), kSame},
      {"Bool value bool", PBool(false), Val::Bool(true), kLess},
      {"bool int", Val::Bool(true), Val::Int(1), kMismatch},
      // Bytes.
      {"bytes order", Bytes({1, 2}), Bytes({1, 3}), kLess},
      {"bytes prefix", Bytes({1}), Bytes({1, 0}), kLess},
      {"bytes equal", Bytes({0xff}), Bytes({0xff}), kSame},
      {"bytes Bytes value", Bytes({1, 2}), PBytes({1, 2}), kSame},
      {"Bytes value bytes", PBytes({2}), Bytes({1, 2}), kGreater},
      {"bytes text", Bytes({'a'}), Val::Str("a"), kMismatch},
      {"trace id bytes", Trace(7), Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kMismatch},
      {"bytes trace id", Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Trace(7), kMismatch},
      {"trace ids", Trace(7), Trace(7), kEqualOnly},
      {"trace ids differ", Trace(7), Trace(8), kMismatch},
      // Times and durations.
      {"duration int", Val::OfDuration({5}), Val::Int(5), kMismatch},
      {"durations", Val::OfDuration({5}), Val::OfDuration({6}), kLess},
      {"times in two zones", Val::OfTime(At(3600, 0, 3600)), Val::OfTime(At(3600, 0, -7200)), kSame},
      {"times by nanoseconds", Val::OfTime(At(10, 1)), Val::OfTime(At(10, 2)), kLess},
      {"time int", Val::OfTime(At(0)), Val::Int(0), kMismatch},
      // Maps.
      {"map map", Map({{"a", Val::Int(1)}}), Map({{"a", Val::Int(1)}}), kEqualOnly},
      {"map literal attribute map other order", Map({{"a", Val::Int(1)}, {"b", Val::Str("x")}}),
       AMap({{"b", Val::Str("x")}, {"a", Val::Int(1)}}), kEqualOnly},
      {"attribute map map literal", AMap({{"a", Val::Int(1)}}), Map({{"a", Val::Int(1)}}), kEqualOnly},
      {"map Map value", Map({{"a", Val::Int(1)}}), PMapValue({{"a", Val::Int(1)}}), kEqualOnly},
      {"attribute maps", AMap({{"a", Val::Int(1)}}), AMap({{"a", Val::Int(1)}}), kEqualOnly},
      {"attribute map Map value", AMap({{"a", Val::Int(1)}}), PMapValue({{"a", Val::Int(1)}}), kEqualOnly},
      {"Map value attribute map", PMapValue({{"a", Val::Int(2)}}), AMap({{"a", Val::Int(1)}}), kMismatch},
      {"map int against float", Map({{"a", Val::Int(1)}}), AMap({{"a", Val::Float(1)}}), kMismatch},
      {"map with NaN", Map({{"a", Nan()}}), Map({{"a", Nan()}}), kMismatch},
      {"map extra key", Map({{"a", Val::Int(1)}}), Map({{"a", Val::Int(1)}, {"b", Val()}}), kMismatch},
      {"absent map absent map", Val::AbsentMap(), Val::AbsentMap(), kEqualOnly},
      {"absent map empty map", Val::AbsentMap(), Map({}), kMismatch},
      {"map list", Map({}), List({}), kMismatch},
      // Lists.
      {"list literal attribute slice", List({Val::Str("a"), Val::Str("b")}), ASlice({Val::Str("a"), Val::Str("b")}),
       kEqualOnly},
      {"list literal attribute slice other order", List({Val::Str("a"), Val::Str("b")}),
       ASlice({Val::Str("b"), Val::Str("a")}), kMismatch},
      {"attribute slice list literal", ASlice({Val::Bool(true)}), List({Val::Bool(true)}), kEqualOnly},
      {"list int attribute slice float", List({Val::Int(1)}), ASlice({Val::Float(1.0)}), kMismatch},
      {"list of map literal attribute slice of map", List({AMap({{"b", Val::Int(1)}})}),
       ASlice({Map({{"b", Val::Int(1)}})}), kMismatch},
      {"attribute slice of map list of map literal", ASlice({Map({{"b", Val::Int(1)}})}),
       List({AMap({{"b", Val::Int(1)}})}), kMismatch},
      {"lists of maps", List({Map({{"b", Val::Int(1)}})}), List({Map({{"b", Val::Int(1)}})}), kEqualOnly},
      {"list Slice value", List({Val::Int(1)}), PSliceValue({Val::Int(1)}), kEqualOnly},
      {"attribute slices", ASlice({Val::Int(1)}), ASlice({Val::Int(1)}), kEqualOnly},
      {"attribute slice Slice value", ASlice({Val::Int(1)}), PSliceValue({Val::Int(2)}), kMismatch},
      {"lists with bytes", List({Bytes({1})}), List({Bytes({1})}), kEqualOnly},
      {"list absent bytes present bytes", List({Val::AbsentBytes()}), List({Bytes({})}), kMismatch},
      {"lists with nil", List({Val()}), List({Val()}), kEqualOnly},
      {"absent list absent list", Val::AbsentList(), Val::AbsentList(), kEqualOnly},
      {"absent list empty list", Val::AbsentList(), List({}), kMismatch},
      {"typed list list literal", Strings({"a"}), List({Val::Str("a")}), kMismatch},
      {"list literal typed list", List({Val::Str("a")}), Strings({"a"}), kMismatch},
      {"typed lists", Strings({"a"}), Strings({"a"}), kEqualOnly},
      {"typed lists differ", Strings({"a"}), Strings({"b"}), kMismatch},
      // Records.
      {"same record", Val::Record(&cases, "tlog.LogRecord"), Val::Record(&cases, "tlog.LogRecord"), kEqualOnly},
      {"other record", Val::Record(&cases, "tlog.LogRecord"), Val::Record(nullptr, "tlog.LogRecord"), kMismatch},
  };
  for (const CompareCase& c : cases) {
    // Results returns a std::string, so want is compared by content and not by pointer. EXPECT
    // lets the remaining rows run after a failure, and the name tells which row it was.
    EXPECT_EQ(Results(c.a, c.b), c.want) << c.name;
  }
}

TEST(CompareTest, ComparatorOperationsAreCompareWithTheirOperator) {
  const ValueComparator& cmp = DefaultValueComparator();
  // Both calls must return the same object, not merely an equal one.
  EXPECT_EQ(&cmp, &DefaultValueComparator());
  // An int64 and a float64 take the numeric route. If they were treated as unrelated kinds,
  // NotEqual would still be true, but Less and LessEqual would turn false.
  Val one = Val::Int(1), two = Val::Float(2);
  EXPECT_FALSE(cmp.Equal(one, two));
  EXPECT_TRUE(cmp.NotEqual(one, two));
  EXPECT_TRUE(cmp.Less(one, two));
  EXPECT_TRUE(cmp.LessEqual(one, two));
  EXPECT_FALSE(cmp.Greater(one, two));
  EXPECT_FALSE(cmp.GreaterEqual(one, two));
  // The operands are swapped here: 2.0 > 1 holds although Greater(one, two) is false, so losing
  // the operand order would show.
  EXPECT_TRUE(cmp.Compare(two, one, CompareOp::Gt));
}

TEST(CompareTest, NestingUpToTheLimitIsWalkedDeeperIsUnequal) {
  // At the limit every pairing compares as equal.
  EXPECT_TRUE(Compare(NestedList(kMaxValueDepth), NestedList(kMaxValueDepth), CompareOp::Eq));
  EXPECT_TRUE(Compare(NestedAMap(kMaxValueDepth), NestedAMap(kMaxValueDepth), CompareOp::Eq));
  // A plain map against an attribute map involves the conversion to plain form, so the limit must
  // hold for that step as well as for the equality walk. Both orders are checked because either
  // side can be the one converted.
  EXPECT_TRUE(Compare(NestedMap(kMaxValueDepth), NestedAMap(kMaxValueDepth), CompareOp::Eq));
  EXPECT_TRUE(Compare(NestedAMap(kMaxValueDepth), NestedMap(kMaxValueDepth), CompareOp::Eq));
  // One level more: not walked, so unequal (and "!=" true).
  for (int depth : {kMaxValueDepth + 1, 1000}) {
    // Both depths run through the same lines, so the trace tells which one failed.
    SCOPED_TRACE(depth);
    // The operands are built alike, so the depth alone makes them unequal. The depth of 1000 fits
    // this loop only while kMaxValueDepth stays below it.
    EXPECT_EQ(Results(NestedList(depth), NestedList(depth)), kMismatch);
    EXPECT_EQ(Results(NestedAMap(depth), NestedAMap(depth)), kMismatch);
    EXPECT_EQ(Results(NestedMap(depth), NestedAMap(depth)), kMismatch);
    EXPECT_EQ(Results(NestedAMap(depth), NestedMap(depth)), kMismatch);
  }
}

// The in-place equality of short texts against the library's, on both
// sides of the length where it hands over.
TEST(SameText, AgreesWithStringEquality) {
  // One character longer than the 16-character row below. If the hand-over length changes, these
  // lengths have to move with it.
  const std::string long_a(17, 'a');
  std::string long_b = long_a;
  // Differs in the last byte alone, so a comparison that stops early would wrongly report
  // equality.
  long_b.back() = 'b';
  // The row with embedded zero bytes passes the length 3 explicitly. Without it the constructor
  // would stop at the zero byte, both texts would become "a", and the difference after it would go
  // untested.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"x", "x"},
      {"x", "y"},
      {"x", ""},
      {"ab", "abc"},
      {"abc", "abd"},
      {"abc", "xbc"},
      {std::string(16, 'q'), std::string(16, 'q')},
      {long_a, long_a},
      {long_a, long_b},
      {long_a, long_a + "a"},
      {std::string("a\0b", 3), std::string("a\0c", 3)},
  };
  for (const auto& [a, b] : cases) {
    // The library's == supplies the expected value, so a new pair needs no expected result of its
    // own.
    EXPECT_EQ(internal::SameText(a, b), a == b) << a << " / " << b;
    // Equality is symmetric, so the expected value stays a == b with the arguments swapped; this
    // also puts the longer text first for pairs such as "ab" and "abc".
    EXPECT_EQ(internal::SameText(b, a), a == b) << b << " / " << a;
  }
}

}  // namespace
}  // namespace quarnel::tsl
