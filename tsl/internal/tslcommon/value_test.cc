/*
 * Checks the conversions mainly through tables that pair an input with the expected kind and JSON
 * text, or with an error message. Separate tests cover what a table cannot show: whether a result
 * shares storage with its source, what happens when the source lies inside the destination, and
 * where the depth limit falls. Destinations are often filled with "before" first, so that a
 * refused copy can be seen to leave them alone.
 */
#include "tsl/internal/tslcommon/value.h"

#include <gtest/gtest.h>

#include "tsl/compare.h"
#include "tsl/testing/values.h"

namespace quarnel::tslcommon {
namespace {

using namespace tsl::testing;  // NOLINT
using tsl::Num;
using tsl::Val;
using tsl::ValKind;

// A value that cannot be rendered gives "?", so the failure shows up as an ordinary mismatch in
// the comparison.
std::string Json(const Val& v) { return tsl::ToJson(v).value_or(std::string("?")); }

TEST(GetValueTest, ByKind) {
  auto owned = tcommon::NewMap();
  // m is a handle on the map that owned holds, so writes through it land there and owned has to
  // outlive it.
  tcommon::Map m = *owned;
  m.PutStr("s", "text");
  m.PutInt("i", 3);
  m.PutDouble("d", 0.5);
  m.PutBool("b", true);
  m.PutEmptyMap("m").PutInt("x", 1);
  m.PutEmptySlice("l").AppendEmpty().SetStr("y");
  m.PutEmptyBytes("bytes").FromRaw(std::vector<uint8_t>{1, 2});
  // Bytes without content and the Empty value below both render as null; only the kind column,
  // Bytes against Nil, tells them apart.
  m.PutEmptyBytes("none");
  m.PutEmpty("e");
  struct {
    const char* key;
    ValKind kind;
    const char* json;
  } cases[] = {
      {"s", ValKind::Str, "\"text\""},       {"i", ValKind::Int, "3"},          {"d", ValKind::Float, "0.5"},
      {"b", ValKind::Bool, "true"},          {"m", ValKind::PMap, "{\"x\":1}"}, {"l", ValKind::PSlice, "[\"y\"]"},
      {"bytes", ValKind::Bytes, "\"AQI=\""}, {"none", ValKind::Bytes, "null"},  {"e", ValKind::Nil, "null"},
  };
  for (const auto& c : cases) {
    Val v = GetValue(m.Get(c.key).first);
    EXPECT_EQ(v.Kind(), c.kind) << c.key;
    EXPECT_EQ(Json(v), c.json) << c.key;
  }
  // Maps are views: a write through one changes the value it came from.
  GetValue(m.Get("m").first).AsPMap().PutInt("z", 2);
  // The map started with x alone, so a length of 2 proves that z arrived in the original storage.
  EXPECT_EQ(m.Get("m").first.Map().Len(), 2);
  // Bytes are copies.
  Val bytes = GetValue(m.Get("bytes").first);
  // The stored byte changes from 1 to 9, while the value read earlier must still hold 1.
  m.Get("bytes").first.Bytes().SetAt(0, 9);
  EXPECT_EQ(bytes.AsBytes()[0], 1);
}

TEST(NormalizeValueTest, Table) {
  // Int32 is not among the element kinds NormalizeValue unpacks. The list stays a TypedList,
  // though its JSON looks like that of a plain list.
  tsl::TypedList int32s;
  int32s.elem = Num::Int32;
  int32s.ints = {1};
  tsl::TypedList strings;
  strings.elem = Num::String;
  strings.strings = {"a", "b"};
  tsl::TypedList bools;
  bools.elem = Num::Bool;
  bools.ints = {1, 0};
  // Unsigned 64-bit inputs keep their bits and are read as signed: 18446744073709551615 has every
  // bit set and becomes -1, and 9223372036854775808 has only the top bit set and becomes the
  // lowest int64. A Uint8 of 200 fits and stays 200.
  struct {
    Val in;
    ValKind kind;
    const char* json;
  } cases[] = {
      {Val::NarrowUnsigned(Num::Uint64, 18446744073709551615u), ValKind::Int, "-1"},
      {Val::NarrowUnsigned(Num::Uint, 9223372036854775808u), ValKind::Int, "-9223372036854775808"},
      {Val::Narrow(Num::Int8, -5), ValKind::Int, "-5"},
      {Val::NarrowUnsigned(Num::Uint8, 200), ValKind::Int, "200"},
      {Val::Narrow(Num::Int, 7), ValKind::Int, "7"},
      {Val::Float32(0.1f), ValKind::Float, "0.10000000149011612"},
      {Val::OfTypedList(int32s), ValKind::TypedList, "[1]"},
      {Val::OfTypedList(strings), ValKind::List, "[\"a\",\"b\"]"},
      {Val::OfTypedList(bools), ValKind::List, "[true,false]"},
      {PInt(4), ValKind::Int, "4"},
      {PMapValue({{"a", Val::Int(1)}}), ValKind::PMap, "{\"a\":1}"},
      {List({Val::Narrow(Num::Int8, 1)}), ValKind::List, "[1]"},  // elements stay as they are
      {Val::Str("s"), ValKind::Str, "\"s\""},
      {Val(), ValKind::Nil, "null"},
  };
  for (const auto& c : cases) {
    Val out = NormalizeValue(c.in);
    EXPECT_EQ(out.Kind(), c.kind) << c.in.TypeName();
    EXPECT_EQ(Json(out), c.json) << c.in.TypeName();
  }
  // A narrow 1 and an int64 1 print alike, so the table could not notice a converted element;
  // looking at the kind can.
  Val nested = NormalizeValue(List({Val::Narrow(Num::Int8, 1)}));
  EXPECT_EQ(nested.AsList()->front().Kind(), ValKind::Narrow);
}

TEST(CopyValueToTest, Table) {
  // CopyValueTo does not take Int32 lists itself, so this one ends in FromRaw and its error.
  tsl::TypedList int32s;
  int32s.elem = Num::Int32;
  int32s.ints = {1};
  tsl::TypedList floats;
  floats.elem = Num::Float64;
  floats.floats = {0.5, 1};
  struct {
    Val src;
    const char* want;  // the destination's JSON, or the error
    bool fails = false;
  } cases[] = {
      {Val(), "null"},
      {Val::Str("x"), "\"x\""},
      {Val::Narrow(Num::Int16, -3), "-3"},
      {Val::Bytes({1}), "\"AQ==\""},
      {ASlice({Val::Int(1), Map({{"a", Val::Bool(true)}})}), "[1,{\"a\":true}]"},
      {AMap({{"k", List({Val::Int(1)})}}), "{\"k\":[1]}"},
      {PStr("v"), "\"v\""},
      {Val::OfTypedList(floats), "[0.5,1]"},
      {Map({{"m", Val::Int(1)}}), "{\"m\":1}"},
      {Val::OfTypedList(int32s), "<Invalid value type []int32>", true},
      {Val::OfTime(At(0)), "<Invalid value type time>", true},
      {List({AMap({})}), "<Invalid value type tcommon.Map>", true},
  };
  for (const auto& c : cases) {
    auto owned = tcommon::NewValueEmpty();
    tcommon::Value dest = *owned;
    // Gives the destination content to lose: a successful copy has to replace it.
    dest.SetStr("before");
    Error err = CopyValueTo(c.src, dest);
    if (c.fails) {
      EXPECT_EQ(err.Message(), c.want);
      if (c.src.Kind() != ValKind::List) {
        EXPECT_EQ(dest.Str(), "before");
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Json(Val::OfValue(dest)), c.want);
  }
}

TEST(CopyValueToTest, CopiesAreIndependentOfTheirSource) {
  Val src = AMap({{"a", Val::Int(1)}});
  auto owned = tcommon::NewValueEmpty();
  ASSERT_FALSE(CopyValueTo(src, *owned));
  // The source grows after the copy; if the two shared storage, b would appear in the destination
  // as well.
  src.AsPMap().PutInt("b", 2);
  EXPECT_EQ(Json(Val::OfValue(*owned)), "{\"a\":1}");
}

TEST(CopyValueToTest, SourceInsideTheDestination) {
  auto owned = tcommon::NewValueEmpty();
  tcommon::Value dest = *owned;
  tcommon::Map outer = dest.SetEmptyMap();
  outer.PutEmptyMap("inner").PutStr("x", std::string(64, 'y'));
  // This is a view on storage that dest itself owns, so emptying dest before copying would destroy
  // the source.
  Val inner = Val::OfPMap(outer.Get("inner").first.Map());
  ASSERT_FALSE(CopyValueTo(inner, dest));
  EXPECT_EQ(Json(Val::OfValue(dest)), "{\"x\":\"" + std::string(64, 'y') + "\"}");

  // Replacing the content of dest ends the life of the map behind inner, so inner must not be read
  // from here on.
  tcommon::Slice list = dest.SetEmptySlice();
  list.AppendEmpty().SetStr("first");
  list.AppendEmpty().SetEmptySlice().AppendEmpty().SetStr(std::string(64, 'z'));
  // The source is the second element of the very list being replaced: dest goes from a text
  // followed by a nested list to the content of that nested list, and "first" disappears.
  ASSERT_FALSE(CopyValueTo(Val::OfPSlice(list.At(1).Slice()), dest));
  EXPECT_EQ(Json(Val::OfValue(dest)), "[\"" + std::string(64, 'z') + "\"]");
}

TEST(CopyValueToTest, NestingBeyondTheLimitIsNotCopied) {
  auto owned = tcommon::NewValueEmpty();
  // A depth equal to the limit is still copied, as CopyValueTo refuses only what is greater.
  ASSERT_FALSE(CopyValueTo(NestedAMap(tsl::kMaxValueDepth), *owned));
  EXPECT_TRUE(tsl::Compare(Val::OfValue(*owned), NestedMap(tsl::kMaxValueDepth), tsl::CompareOp::Eq));
  // One level over the limit pins the boundary; 1000 tries a depth far beyond it.
  for (int depth : {tsl::kMaxValueDepth + 1, 1000}) {
    owned->SetStr("before");
    EXPECT_EQ(CopyValueTo(NestedAMap(depth), *owned).Message(), "value nested deeper than 100 levels");
    // A plain list takes a different route through CopyValueTo than an attribute map, but the
    // depth check precedes both, so the same error comes back.
    EXPECT_EQ(CopyValueTo(NestedList(depth), *owned), tsl::DepthError());
    EXPECT_EQ(owned->Str(), "before");
  }
}

}  // namespace
}  // namespace quarnel::tslcommon
