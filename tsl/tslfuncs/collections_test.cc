/*
 * Checks the collection functions through parsed expressions evaluated against a test record. The
 * table test covers results and errors, both those raised while building and those raised while
 * evaluating. Separate tests cover what a table row cannot show: that Values returns independent
 * copies, that copying stops at the nesting bound, and that the factories refuse foreign argument
 * records.
 */
#include "tsl/tslfuncs/collections.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Case;
using testing::K;

// Double is registered as well because a ContainsValue row needs it to produce a NaN, which equals
// no element.
Parser<K> CollectionParser() {
  return testing::ParserWith({NewKeysFactory<K>(), NewValuesFactory<K>(), NewContainsValueFactory<K>(),
                              NewCoalesceFactory<K>(), NewIsInCIDRFactory<K>(), NewIsValidLuhnFactory<K>(),
                              NewDoubleFactory<K>()});
}

// Many rows pin evaluation order. Coalesce stops at the first value that is not null, so a later
// Fail() is not reached, but one after a null is. IsInCIDR with a network that is not literal
// parses the target first, so "nope" answers false although its network attribute is missing.
// Beside attributes["x"] the literal "bad" raises no error either: building stops parsing at the
// first network that is not literal, and evaluation stops at the first match.
TEST(CollectionConverters, Results) {
  // A row holds an expression, its rendered outcome and, where needed, a statement that prepares
  // the record first, such as setting attributes["x"]. The Keys rows expect the map's own order,
  // "b" before "a", and not a sorted one.
  const std::vector<Case> cases = {
      {R"(Keys(attributes["m"]))", R"(tcommon.Slice ["b","a"])"},
      {R"(Keys(attributes["em"]))", "tcommon.Slice []"},
      {R"(Keys({"z": 1, "y": 2}))", R"(tcommon.Slice ["z","y"])"},
      {R"(Keys(attributes["missing"]))", "error: expected tcommon.Map but got nil"},
      {R"(Keys(attributes["l"]))", "error: expected tcommon.Map but got tcommon.Slice"},
      {R"(Values(attributes["m"]))", R"(tcommon.Slice [1,"x"])"},
      {R"(Values(attributes["x"]))", R"(tcommon.Slice [{"a":[1,2]},true])",
       R"(set(attributes["x"], {"n": {"a": [1, 2]}, "t": true}))"},
      // ContainsValue: numbers across int and double, no other conversion.
      {R"(ContainsValue(attributes["l"], 2.5))", "bool true"},
      {R"(ContainsValue(attributes["l"], 1.0))", "bool true"},
      {R"(ContainsValue(attributes["l"], 1))", "bool true"},
      {R"(ContainsValue(attributes["l"], "1"))", "bool false"},
      {R"(ContainsValue(attributes["l"], "x"))", "bool true"},
      {R"(ContainsValue(attributes["l"], true))", "bool false"},
      {R"(ContainsValue([2.0], 2))", "bool true"},
      {R"(ContainsValue([true, false], false))", "bool true"},
      {R"(ContainsValue(attributes["el"], 1))", "bool false"},
      {R"(ContainsValue(attributes["l"], Double("nan")))", "bool false"},
      {R"(ContainsValue(attributes["x"], attributes["missing"]))", "bool true", R"(set(attributes["x"], [1, nil]))"},
      {R"(ContainsValue(attributes["l"], attributes["missing"]))", "bool false"},
      {R"(ContainsValue(Values(attributes["x"]), {"a": 1}))", "bool true", R"(set(attributes["x"], {"k": {"a": 1}}))"},
      {R"(ContainsValue(Values(attributes["x"]), {"a": 2}))", "bool false", R"(set(attributes["x"], {"k": {"a": 1}}))"},
      {R"(ContainsValue(attributes["s"], "h"))", "error: expected tcommon.Slice but got string"},
      {R"(ContainsValue(attributes["l"], Fail()))", "error: converter failed"},
      // Coalesce: the first value that is present, even when it is empty.
      {R"(Coalesce([attributes["missing"], "", "b"]))", R"(string "")"},
      {R"(Coalesce([attributes["missing"], attributes["i"]]))", "int64 1"},
      {R"(Coalesce([attributes["a"], attributes["b2"], attributes["c"]]))", "<nil> null"},
      {R"(Coalesce([attributes["s"], Fail()]))", R"(string "hello")"},
      {R"(Coalesce([attributes["missing"], Fail()]))", "error: converter failed"},
      {"Coalesce([])", "bind: Coalesce requires at least one argument"},
      // IsInCIDR.
      {R"(IsInCIDR("10.1.2.3", ["10.0.0.0/8"]))", "bool true"},
      {R"(IsInCIDR("10.1.2.3", ["192.168.0.0/16", "10.0.0.0/8"]))", "bool true"},
      {R"(IsInCIDR("11.1.2.3", ["192.168.0.0/16", "10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("::ffff:10.1.2.3", ["10.0.0.0/8"]))", "bool true"},
      {R"(IsInCIDR("2001:db8::1", ["2001:db8::/32"]))", "bool true"},
      {R"(IsInCIDR("2001:db8::1", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("not-an-ip", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2.3:80", ["10.0.0.0/8"]))", "bool false"},
      {R"(IsInCIDR("10.1.2.3", ["10.0.0.0/33"]))", "bind: invalid CIDR address: 10.0.0.0/33"},
      {R"(IsInCIDR("10.1.2.3", []))", "bool false"},
      {R"(IsInCIDR(attributes["missing"], ["10.0.0.0/8"]))", "error: expected string but got nil"},
      // Networks read per call: in order, stopping at the first that holds
      // the address.
      {R"(IsInCIDR("10.1.2.3", [attributes["x"], "10.0.0.0/8"]))", "bool true",
       R"(set(attributes["x"], "10.1.0.0/16"))"},
      {R"(IsInCIDR("10.1.2.3", [attributes["x"], "bad"]))", "bool true", R"(set(attributes["x"], "10.1.0.0/16"))"},
      {R"(IsInCIDR("10.1.2.3", ["192.168.0.0/16", attributes["x"]]))", "error: invalid CIDR address: 10.1.0.0",
       R"(set(attributes["x"], "10.1.0.0"))"},
      {R"(IsInCIDR("10.1.2.3", [attributes["missing"]]))", "error: expected string but got nil"},
      {R"(IsInCIDR("nope", [attributes["missing"]]))", "bool false"},
      // IsValidLuhn: 79927398713 is valid.
      {R"(IsValidLuhn("79927398713"))", "bool true"},
      {R"(IsValidLuhn("79927398710"))", "bool false"},
      {R"(IsValidLuhn("7992 7398 713"))", "bool true"},
      {"IsValidLuhn(79927398713)", "bool true"},
      {R"(IsValidLuhn("4111111111111111"))", "bool true"},
      {R"(IsValidLuhn(""))", "bool false"},
      {R"(IsValidLuhn("   "))", "bool false"},
      {R"(IsValidLuhn("0"))", "bool true"},
      {R"(IsValidLuhn("7992-7398-713"))", R"(error: parse int "-": invalid syntax)"},
      {R"(IsValidLuhn("79927398a13"))", R"(error: parse int "a": invalid syntax)"},
      {R"(IsValidLuhn("7992739871x"))", R"(error: parse int "x": invalid syntax)"},
      {"IsValidLuhn(\"7992\\t7398713\")", "error: parse int \"\\t\": invalid syntax"},
      {R"(IsValidLuhn(attributes["missing"]))", "error: invalid input: <nil>"},
  };
  testing::ExpectCases(CollectionParser(), cases);
}

// Values copies: a later change of the source leaves the result alone.
TEST(CollectionConverters, ValuesAreCopies) {
  Parser<K> p = CollectionParser();
  testing::Record rec;
  auto e = p.ParseValueExpression(R"(Values(attributes))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The evaluation has to come before the changes below; otherwise the copies would already
  // contain them.
  Result<Val> v = (*e)->Eval(Context::Background(), &rec.ctx);
  ASSERT_TRUE(v.ok() && v->Kind() == ValKind::PSlice);
  // m refers to the record's own map, so the PutStr below changes the source and not a copy of it.
  tcommon::Map m = rec.ctx.record.Attributes().Get("m").first.Map();
  m.PutStr("a", "changed");
  rec.ctx.record.Attributes().Get("l").first.Slice().AppendEmpty().SetInt(9);
  tcommon::Slice got = v->AsPSlice();
  // Indexes 4 and 5 are the places of "m" and "l" among the record's attributes, since Values
  // keeps the order of the map. Adding, removing or moving an attribute before them in
  // testing::Record shifts these numbers.
  EXPECT_EQ(got.At(4).Map().Get("a").first.Str(), "x");
  // The source list has four elements after the append above; the copy keeps the three it had.
  EXPECT_EQ(got.At(5).Slice().Len(), 3);
}

// Copies stop at the nesting bound of the walks over values.
TEST(CollectionConverters, ValuesStopAtTheNestingBound) {
  Parser<K> p = CollectionParser();
  // The first depth is the deepest that still succeeds and the second is one level too many. The
  // last shows that input far past the bound ends in the same error.
  for (auto [depth, want] : {std::pair{kMaxValueDepth, std::string("tcommon.Slice [")},
                             std::pair{kMaxValueDepth + 1, std::string("error: value nested deeper than 100 levels")},
                             std::pair{10000, std::string("error: value nested deeper than 100 levels")}}) {
    testing::Record rec;
    // Values copies what lies inside "deep", so the map under "k" is level 1 and "deep" itself
    // does not count.
    tcommon::Map m = rec.ctx.record.Attributes().PutEmptyMap("deep").PutEmptyMap("k");
    // Starts at 1 because "k" is already the first level. For depth 3 the loop runs twice and
    // gives k, a, a: three nested maps.
    for (int i = 1; i < depth; ++i) m = m.PutEmptyMap("a");
    std::string got = testing::Eval(p, R"(Values(attributes["deep"]))", rec);
    // Only the start is compared, so the successful case need not spell out the whole nested
    // result. The depth is printed to tell which round failed.
    EXPECT_EQ(got.substr(0, want.size()), want) << depth;
  }
}

// Every create function refuses an argument record of another kind.
TEST(CollectionConverters, RefuseForeignArgumentRecords) {
  // The list repeats the factories under test from CollectionParser; Double is left out because it
  // only helps one row there. A new collection function needs an entry in both places.
  testing::ExpectRefusals({
      {NewKeysFactory<K>(), "Keys"},
      {NewValuesFactory<K>(), "Values"},
      {NewContainsValueFactory<K>(), "ContainsValue"},
      {NewCoalesceFactory<K>(), "Coalesce"},
      {NewIsInCIDRFactory<K>(), "IsInCIDR"},
      {NewIsValidLuhnFactory<K>(), "IsValidLuhn"},
  });
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
