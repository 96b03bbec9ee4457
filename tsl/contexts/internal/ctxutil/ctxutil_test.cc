#include "tsl/contexts/internal/ctxutil/ctxutil.h"

#include <gtest/gtest.h>

#include "tsl/testing/values.h"

namespace quarnel::tsl::ctxutil {
namespace {

using K = testing::TestContext;
using Keys = std::vector<KeyPtr<K>>;

// A literal text key: only s is set, so a list that asks it for an integer finds neither a literal
// nor a getter and reports "invalid key type".
KeyPtr<K> S(std::string s) {
  auto k = std::make_shared<BaseKey<K>>();
  k->s = std::move(s);
  return k;
}
KeyPtr<K> I(int64_t i) {
  auto k = std::make_shared<BaseKey<K>>();
  k->i = i;
  return k;
}
// A computed key yielding v.
KeyPtr<K> E(Val v) {
  auto k = std::make_shared<BaseKey<K>>();
  // With only the getter set, the key's type shows when it is evaluated; this sends CreateFromKey
  // past both literal checks to its two fetches.
  k->g = NewLiteral<K>(std::move(v));
  return k;
}

// Members are initialised in declaration order: owned holds the storage, m is a view of it and ctx
// is built from m, so their order must stay. Values got through Read can view this storage and
// must not outlive the struct.
struct Attrs {
  tdata::Owned<tcommon::Map> owned = tcommon::NewMap();
  tcommon::Map m = *owned;
  K ctx{m};
  Attrs() {
    m.PutStr("s", "text");
    tcommon::Slice l = m.PutEmptySlice("list");
    for (int i = 0; i < 3; ++i) l.AppendEmpty().SetInt(i);
    m.PutEmptyMap("m").PutInt("x", 7);
  }
  std::string Text() const { return Val::OfPMap(m).String(); }
};

Result<Val> Read(Attrs& a, const Keys& keys) { return GetMapValue<K>(Context::Background(), &a.ctx, a.m, keys); }
Error Write(Attrs& a, const Keys& keys, const Val& v) {
  return SetMapValue<K>(Context::Background(), &a.ctx, a.m, keys, v);
}

TEST(NestedReads, KeysAndTheirErrors) {
  struct Case {
    const char* name;
    Keys keys;
    std::string want;  // the value's text form, or the error
    bool error;
  };
  // A missing entry ends the walk with no value and no error, so "b" after "nope" is never
  // resolved. List indexes are stricter: with length 3, both 3 and -1 fail. Only a failure to
  // resolve the first key gets the "cannot get map value" prefix; errors from deeper keys come
  // back without it.
  std::vector<Case> cases = {
      {"missing entry", {S("nope"), S("b")}, "<nil>", false},
      {"text entry", {S("s")}, "text", false},
      {"into a map", {S("m"), S("x")}, "7", false},
      {"missing inner entry", {S("m"), S("y")}, "<nil>", false},
      {"list element", {S("list"), I(2)}, "2", false},
      {"computed index", {S("list"), E(Val::Int(1))}, "1", false},
      {"computed name", {E(Val::Str("s"))}, "text", false},
      {"index past the end", {S("list"), I(3)}, "index 3 out of bounds", true},
      {"negative index", {S("list"), I(-1)}, "index -1 out of bounds", true},
      {"key into a text", {S("s"), S("b")}, "type Str does not support string indexing", true},
      {"integer key on the map",
       {I(0)},
       "cannot get map value: unable to resolve a string index in map: invalid key type",
       true},
      {"computed name of the wrong type",
       {E(Val::Int(3))},
       "cannot get map value: unable to resolve a string index in map: could not resolve key for map/slice, "
       "expecting 'string' but got 'int64'",
       true},
      {"text index into a list",
       {S("list"), S("a")},
       "unable to resolve an integer index in slice: invalid key type",
       true},
      {"no keys", {}, "cannot get map value without keys", true},
  };
  for (const Case& c : cases) {
    Attrs a;
    Result<Val> got = Read(a, c.keys);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want) << c.name;
    }
  }
}

TEST(NestedWrites, CreateWalkAndRefuse) {
  struct Case {
    const char* name;
    Keys keys;
    Val value;
    std::string want_error;  // empty: success
    std::string want_text;   // the map's text form afterwards
  };
  // The map's text form (keys sorted): map[a:... list:[0 1 2] m:map[x:7] s:text].
  auto with = [](const std::string& a) { return "map[" + a + "list:[0 1 2] m:map[x:7] s:text]"; };
  const std::string base = with("");
  // SetMapValue puts the entry "a" before the second key is looked at. With the keys "a" and 2,
  // that empty entry becomes a list of 3 elements and the value goes into the last. If the second
  // key is refused, the empty entry stays behind, while a refused step into the existing list or
  // text leaves the map as it was. The key 1 << 40 has zero low 32 bits, so it would pass as 0 if
  // it were narrowed before the bound check.
  std::vector<Case> cases = {
      {"new list from an integer key", {S("a"), I(2)}, Val::Str("v"), "", with("a:[<nil> <nil> v] ")},
      {"new map from a text key", {S("a"), S("b")}, Val::Int(1), "", with("a:map[b:1] ")},
      {"computed integer key makes a list", {S("a"), E(Val::Int(0))}, Val::Bool(true), "", with("a:[true] ")},
      {"computed text key makes a map", {S("a"), E(Val::Str("k"))}, Val::Bool(true), "", with("a:map[k:true] ")},
      {"negative integer key makes one element", {S("a"), I(-4)}, Val::Int(9), "", with("a:[9] ")},
      {"existing list element", {S("list"), I(1)}, Val::Str("one"), "", "map[list:[0 one 2] m:map[x:7] s:text]"},
      {"list never grows", {S("list"), I(5)}, Val::Int(1), "index 5 out of bounds", base},
      {"computed key of another type",
       {S("a"), E(Val::Float(1.5))},
       Val::Int(1),
       "neither a string nor an int index was given, this is an error in the TSL",
       with("a:<nil> ")},
      {"key into a text", {S("s"), S("b")}, Val::Int(1), "type Str does not support string indexing", base},
      {"largest list a write creates", {S("a"), I(kMaxCreatedListLength - 1)}, Val::Int(1), "", ""},
      {"list past the bound",
       {S("a"), I(kMaxCreatedListLength)},
       Val::Int(1),
       "index 1024 is too large to create a list: at most 1024 elements",
       with("a:<nil> ")},
      {"computed key past the bound",
       {S("a"), E(Val::Int(int64_t{1} << 40))},
       Val::Int(1),
       "index 1099511627776 is too large to create a list: at most 1024 elements",
       with("a:<nil> ")},
      {"no keys", {}, Val::Int(1), "cannot set map value without keys", base},
  };
  for (const Case& c : cases) {
    Attrs a;
    Error e = Write(a, c.keys, c.value);
    EXPECT_EQ(e.Message(), c.want_error) << c.name;
    // An empty want_text skips the comparison; the case that uses it makes 1024 elements, and its
    // length is checked after the loop instead.
    if (!c.want_text.empty()) {
      EXPECT_EQ(a.Text(), c.want_text) << c.name;
    }
  }
  Attrs a;
  ASSERT_FALSE(Write(a, {S("a"), I(kMaxCreatedListLength - 1)}, Val::Int(1)));
  EXPECT_EQ(a.m.Get("a").first.Slice().Len(), kMaxCreatedListLength);
}

TEST(NestedWrites, SourceInsideTheDestinationIsCopiedFirst) {
  // Enough entries that adding one moves the map's storage; the values read
  // are views into that storage.
  Attrs a;
  for (int i = 0; i < 40; ++i) a.m.PutInt("k" + std::to_string(i), i);
  Result<Val> inner = Read(a, {S("m")});
  ASSERT_TRUE(inner.ok());
  // The value is detached before "new" is put; without that copy, inner could be read after the
  // map's storage had moved.
  ASSERT_FALSE(Write(a, {S("new"), S("copy")}, *inner));
  EXPECT_EQ(a.m.Get("new").first.Map().Get("copy").first.Map().Get("x").first.Int(), 7);

  // The whole map into one of its own entries: the entry holds the map as
  // it was before the entry existed.
  Attrs b;
  ASSERT_FALSE(Write(b, {S("self")}, Val::OfPMap(b.m)));
  EXPECT_EQ(b.Text(), "map[list:[0 1 2] m:map[x:7] s:text self:map[list:[0 1 2] m:map[x:7] s:text]]");

  // A list into a new element of itself.
  Attrs c;
  Result<Val> list = Read(c, {S("list")});
  ASSERT_TRUE(list.ok());
  // No entry is created here, but element 0 is overwritten by the list that contains it, so the
  // source must be copied before the store.
  ASSERT_FALSE(Write(c,
                     {
                         S("list"),
                         I(0),
                     },
                     *list));
  EXPECT_EQ(c.Text(), "map[list:[[0 1 2] 1 2] m:map[x:7] s:text]");
}

TEST(NestedValues, HundredLevelsDeep) {
  Attrs a;
  Keys keys{S("deep")};
  // With "deep" this makes 100 keys: the first creates an entry, and each further one turns the
  // empty value it meets into a map.
  for (int i = 0; i < 99; ++i) keys.push_back(S("a"));
  ASSERT_FALSE(Write(a, keys, Val::Int(5)));
  Result<Val> got = Read(a, keys);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->String(), "5");
}

TEST(SetValue, StoresByTheValuesKind) {
  struct Case {
    const char* name;
    Val value;
    std::string want;  // the target's JSON, or the error
  };
  // The target starts as a text, so direct refusals name Str as the current type. The list with a
  // bad second element names Empty, because that error comes from storing the element and not from
  // the outer target.
  std::vector<Case> cases = {
      {"nothing empties", Val(), "null"},
      {"text", Val::Str("x"), R"("x")"},
      {"bytes", Val::Bytes({1, 2}), R"("AQI=")"},
      {"plain map", testing::Map({{"a", Val::Int(1)}}), R"({"a":1})"},
      {"mixed list", testing::List({Val::Int(1), Val::Str("b"), testing::List({Val::Bool(false)})}),
       R"([1,"b",[false]])"},
      {"typed list", Val::OfTypedList(TypedList{Num::String, {"a", "b"}, {}, {}}), R"(["a","b"])"},
      {"narrow number", Val::Narrow(Num::Int32, 3),
       "unsupported type int32 for set operation; current value type is Str"},
      {"float32", Val::Float32(1.5f), "unsupported type float32 for set operation; current value type is Str"},
      {"time", Val::OfTime(Time{}), "unsupported type time for set operation; current value type is Str"},
      {"list with a bad second element", testing::List({Val::Int(1), Val::Narrow(Num::Int8, 2)}),
       "unsupported type int8 for set operation; current value type is Empty"},
  };
  for (const Case& c : cases) {
    auto owned = tcommon::NewValueStr("before");
    Error e = SetValue(*owned, c.value);
    // The branch follows the actual outcome, so no separate flag is needed: an unexpected success
    // compares JSON with an error text and fails, and the reverse holds too.
    if (e) {
      EXPECT_EQ(e.Message(), c.want) << c.name;
      EXPECT_EQ(owned->Str(), "before") << c.name << ": the target changed";
      continue;
    }
    // JSON keeps apart kinds that the plain text form would merge, such as the text "1" and the
    // number 1.
    Result<Val> raw = AsRaw(*owned);
    ASSERT_TRUE(raw.ok());
    Result<std::string> json = ToJson(*raw);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.want) << c.name;
  }
}

TEST(SetMap, ReplacesOrRefuses) {
  Attrs a;
  EXPECT_EQ(SetMap(a.m, Val::Str("x")).Message(), "unsupported type provided for setting a tcommon.Map: string");
  EXPECT_EQ(a.m.Len(), 3);
  ASSERT_FALSE(SetMap(a.m, testing::Map({{"k", Val::Int(1)}})));
  EXPECT_EQ(a.Text(), "map[k:1]");
  // An entry of the target as the source.
  a.m.PutEmptyMap("inner").PutStr("z", "y");
  Result<Val> inner = Read(a, {S("inner")});
  ASSERT_TRUE(inner.ok());
  // The source lies inside the map being replaced; emptying the target before taking the source's
  // content would lose z.
  ASSERT_FALSE(SetMap(a.m, *inner));
  EXPECT_EQ(a.Text(), "map[z:y]");
  ASSERT_FALSE(SetMap(a.m, Val()));
  EXPECT_EQ(a.m.Len(), 0);
}

TEST(GetMap, ViewsConversionsAndRefusals) {
  Attrs a;
  Result<Val> same = GetMap(Val::OfPMap(a.m));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->AsPMap().GetOrig(), a.m.GetOrig()) << "a map is returned itself, not copied";
  Result<Val> empty = GetMap(Val());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->AsPMap().Len(), 0);
  Result<Val> converted = GetMap(testing::Map({{"a", testing::List({Val::Int(1)})}}));
  ASSERT_TRUE(converted.ok());
  // The plain map was a temporary and is gone by now, so the result has to keep alive whatever it
  // still refers to.
  EXPECT_EQ(converted->String(), "map[a:[1]]");
  EXPECT_EQ(GetMap(Val::Int(1)).error().Message(), "failed to convert type int64 into tcommon.Map");
}

// Nothing is converted, even where the value would survive it: the integer 1 is refused as a float
// and the float 1 as an integer.
TEST(ExpectType, ExactTypesOnly) {
  EXPECT_EQ(ExpectFloat(Val::Int(1)).error().Message(), "expects float64 but got int64");
  EXPECT_EQ(ExpectInt(Val::Float(1)).error().Message(), "expects int64 but got float64");
  EXPECT_EQ(ExpectString(Val()).error().Message(), "setting a value to nil is not supported");
  EXPECT_EQ(ExpectTraceID(Val::Str("00")).error().Message(), "expects tcommon.TraceID but got string");
  EXPECT_EQ(*ExpectInt(Val::Int(-3)), -3);
}

TEST(TypedLists, IntegerAndFloatSetters) {
  using testing::List;
  struct Case {
    const char* name;
    Val value;
    std::string want_u64;  // the uint64 list as text, or the error
    std::string want_f64;
  };
  // The braces after the element type hold texts, integers and floats, in that order; only the one
  // matching the type is filled.
  auto ints = TypedList{Num::Int64, {}, {1, -1}, {}};
  auto floats = TypedList{Num::Float64, {}, {}, {0.5}};
  // Integers enter the uint64 list with their 64 bits unchanged, so -1 becomes 2^64 - 1 =
  // 18446744073709551615. An int64 is refused by the float list and a float64 list by the integer
  // one. For the float list, the error wording differs between a plain list (float64) and an
  // attribute slice ([]float64).
  std::vector<Case> cases = {
      {"nothing empties", Val(), "[]", "[]"},
      {"typed int64 list", Val::OfTypedList(ints), "[1 18446744073709551615]",
       "invalid type provided for setting a slice of float64: []int64"},
      {"typed float64 list", Val::OfTypedList(floats), "cannot set a slice of uint64 from a value type: []float64",
       "[0.5]"},
      {"plain list with an int", List({Val::Int(-1)}), "[18446744073709551615]",
       "invalid value type provided for a slice of float64: int64"},
      {"plain list with a text", List({Val::Str("x")}),
       "invalid value type provided for a slice of uint64: string, expected int64",
       "invalid value type provided for a slice of float64: string"},
      {"attribute slice", testing::ASlice({Val::Int(4)}), "[4]",
       "invalid value type provided for a slice of []float64: int64"},
      {"text", Val::Str("x"), "cannot set a slice of uint64 from a value type: string",
       "invalid type provided for setting a slice of float64: string"},
  };
  for (const Case& c : cases) {
    auto u = tcommon::NewUInt64Slice();
    // The element 9 makes mistakes visible: a refusal that emptied the list would leave length 0,
    // and a success that only appended would show a leading 9.
    u->Append(uint64_t{9});
    Error e = SetCommonIntSliceValues(*u, c.value);
    std::string got = e ? e.Message() : "[";
    if (!e) {
      for (int i = 0; i < u->Len(); ++i) got += (i ? " " : "") + std::to_string(u->At(i));
      got += "]";
    } else {
      EXPECT_EQ(u->Len(), 1) << c.name << ": the target changed";
    }
    EXPECT_EQ(got, c.want_u64) << c.name;

    auto f = tcommon::NewFloat64Slice();
    f->Append(9.0);
    Error fe = SetCommonTypedSliceValues(*f, c.value);
    std::string fgot = fe ? fe.Message() : "[";
    if (!fe) {
      for (int i = 0; i < f->Len(); ++i) fgot += (i ? " " : "") + Val::Float(f->At(i)).String();
      fgot += "]";
    } else {
      EXPECT_EQ(f->Len(), 1) << c.name << ": the target changed";
    }
    EXPECT_EQ(fgot, c.want_f64) << c.name;
  }
  auto i32 = tcommon::NewPrimitiveSlice<int32_t>();
  // (1 << 32) | 5 is 4294967301, whose low 32 bits are 5; -2 fits in 32 bits and keeps its sign
  // when widened back to int64.
  ASSERT_FALSE(SetCommonIntSliceValues(*i32, List({Val::Int(int64_t{1} << 32 | 5), Val::Int(-2)})));
  EXPECT_EQ(GetCommonIntSliceValues(*i32).String(), "[5 -2]");
}

}  // namespace
}  // namespace quarnel::tsl::ctxutil
