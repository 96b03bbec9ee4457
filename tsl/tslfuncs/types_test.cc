/*
 * Runs expressions through a real parser and compares the rendered results with expected text,
 * covering conversions, type tests, lengths and logarithms. Each table row gets a new record, runs
 * its optional setup statement, and then has its expression parsed and evaluated; the rendering
 * carries the type name, so int64 1 and float64 1 do not match. Two further tests prepare their
 * input by hand: one nests maps around the depth limit, the other calls the create functions with
 * wrong arguments.
 */
#include "tsl/tslfuncs/types.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Case;
using testing::K;
using testing::SetX;

// ParserWith puts these thirteen factories over the test context's own functions. The tables also
// call Fail, Split and set, which are not registered here and so have to come from that base set.
Parser<K> TypeParser() {
  return testing::ParserWith({NewBoolFactory<K>(), NewDoubleFactory<K>(), NewIntFactory<K>(), NewStringFactory<K>(),
                              NewIsBoolFactory<K>(), NewIsDoubleFactory<K>(), NewIsIntFactory<K>(),
                              NewIsStringFactory<K>(), NewIsMapFactory<K>(), NewIsListFactory<K>(),
                              NewIsEmptyFactory<K>(), NewLenFactory<K>(), NewLogFactory<K>()});
}

// A want starting with bind: comes from parsing, one starting with error: from evaluation.
// NewIntFactory converts a literal while the function is created, so Int("1.5") does not bind,
// while the same text read from attribute x binds and fails only when evaluated. The range cases
// appear in both forms for that reason.
TEST(TypeConverters, Conversions) {
  // Rows without SetX read the fixed attributes of Record. There d is 2.5, so Int gives 2; m is
  // filled with b before a, yet its text has a first, so String must order the keys; the bytes 01
  // and ab come out as the text 01ab. No attribute is called missing, and it converts to null, not
  // to zero or an empty text.
  const std::vector<Case> cases = {
      // Int: integer texts only; doubles truncated toward zero.
      {R"(Int(attributes["x"]))", R"(error: parse int "1.5": invalid syntax)", SetX(R"("1.5")")},
      {R"(Int(attributes["x"]))", R"(error: parse int "0x10": invalid syntax)", SetX(R"("0x10")")},
      {R"(Int(attributes["x"]))", "int64 -42", SetX(R"("-42")")},
      {R"(Int("1.5"))", R"(bind: parse int "1.5": invalid syntax)"},
      {"Int(1.9)", "int64 1"},
      {"Int(-1.9)", "int64 -1"},
      {R"(Int(attributes["d"]))", "int64 2"},
      {"Int(true)", "int64 1"},
      {R"(Int(attributes["b"]))", "int64 1"},
      {R"(Int(attributes["missing"]))", "<nil> null"},
      {R"(Int(attributes["m"]))", "error: unsupported type: tcommon.Map"},
      {R"(Int(attributes["bytes"]))", "error: unsupported type: []uint8"},
      {R"(Int(Fail()))",
       "error: error getting value in tsl.StandardIntLikeGetter[testing.LogContext]: converter failed"},
      // A double without an int64 counterpart fails instead of giving a
      // made-up number.
      {R"(Int(attributes["x"]))", "error: Int: cannot convert NaN to int64", SetX(R"(Double("nan"))")},
      {R"(Int(attributes["x"]))", "error: Int: cannot convert 1e+300 to int64", SetX(R"(Double("1e300"))")},
      {R"(Int(attributes["x"]))", "error: Int: cannot convert -Inf to int64", SetX(R"(Double("-inf"))")},
      {R"(Int(attributes["x"]))", "error: Int: cannot convert 9.223372036854776e+18 to int64",
       SetX("9223372036854775808.0")},
      {R"(Int(attributes["x"]))", "int64 -9223372036854775808", SetX("-9223372036854775808.0")},
      {"Int(9223372036854775808.0)", "bind: Int: cannot convert 9.223372036854776e+18 to int64"},
      {"Int(-9223372036854775808.0)", "int64 -9223372036854775808"},
      {"Int(-92233720368547758090.0)", "bind: Int: cannot convert -9.223372036854776e+19 to int64"},
      // Double.
      {R"(Double(attributes["x"]))", "float64 1000", SetX(R"("1e3")")},
      {R"(Double(attributes["x"]))", R"(error: parse float "abc": invalid syntax)", SetX(R"("abc")")},
      {R"(Double(attributes["x"]))", R"(error: parse float "1e400": value out of range)", SetX(R"("1e400")")},
      {"Double(3)", "float64 3"},
      {"Double(false)", "float64 0"},
      {R"(Double(attributes["missing"]))", "<nil> null"},
      {R"(Double(attributes["l"]))", "error: unsupported type: tcommon.Slice"},
      // Bool.
      {R"(Bool(attributes["x"]))", R"(error: parse bool "yes": invalid syntax)", SetX(R"("yes")")},
      {R"(Bool("T"))", "bool true"},
      {"Bool(0.0)", "bool false"},
      {"Bool(-3)", "bool true"},
      {R"(Bool(attributes["x"]))", "error: unsupported type: tcommon.Map", SetX(R"({"a": 1})")},
      {R"(Bool(attributes["e"]))", "<nil> null"},
      // String.
      {"String(42)", R"(string "42")"},
      {"String(-7)", R"(string "-7")"},
      {"String(true)", R"(string "true")"},
      {"String(1.5)", R"(string "1.5")"},
      {"String(0.0000001)", R"(string "1e-07")"},
      {R"(String(attributes["bytes"]))", R"(string "01ab")"},
      {R"(String(attributes["m"]))", R"(string "{\"a\":\"x\",\"b\":1}")"},
      {R"(String(attributes["l"]))", R"(string "[1,2.5,\"x\"]")"},
      {R"(String(attributes["missing"]))", "<nil> null"},
      {R"(String(attributes["s"]))", R"(string "hello")"},
      {R"(String(attributes["x"]))", "error: unsupported type: float64", SetX(R"(Double("nan"))")},
      {R"(String(attributes["x"]))", R"(string "1e+21")", SetX(R"(Double("1e21"))")},
  };
  // Rows can all reuse x, since each setup runs on that row's own record.
  testing::ExpectCases(TypeParser(), cases);
}

// The Fail() rows tell the two factory paths apart: tests made by NewTypeTestFactory put the
// strict getter's name before the argument's error, while IsList goes through NewOneArgFactory
// with a plain Getter and returns the error unchanged.
TEST(TypeConverters, Tests) {
  // In the IsEmpty rows el, em, e and es are Record's empty slice, map, value and text. -0.0
  // equals 0.0 and so is empty; NaN equals nothing, so it is not.
  const std::vector<Case> cases = {
      {R"(IsString(attributes["missing"]))", "bool false"},
      {R"(IsString(attributes["s"]))", "bool true"},
      {R"(IsString(attributes["i"]))", "bool false"},
      {"IsInt(1.0)", "bool false"},
      {R"(IsInt(attributes["i"]))", "bool true"},
      {"IsDouble(1)", "bool false"},
      {R"(IsDouble(attributes["d"]))", "bool true"},
      {R"(IsBool(attributes["b"]))", "bool true"},
      {R"(IsBool("true"))", "bool false"},
      {R"(IsString(["a"]))", "bool false"},
      {R"(IsMap(attributes["m"]))", "bool true"},
      {R"(IsMap({"a": 1}))", "bool true"},
      {R"(IsMap(attributes))", "bool true"},
      {R"(IsMap(attributes["l"]))", "bool false"},
      // A failure inside the expression is no answer about the kind.
      {"IsString(Fail())",
       "error: error getting value in tsl.StandardStringGetter[testing.LogContext]: converter failed"},
      {"IsMap(Fail())", "error: error getting value in tsl.StandardPMapGetter[testing.LogContext]: converter failed"},
      {"IsList(Fail())", "error: converter failed"},
      {R"(IsList(attributes["l"]))", "bool true"},
      {R"(IsList(attributes["el"]))", "bool true"},
      {"IsList([1, 2])", "bool true"},
      {R"(IsList(Split("a,b", ",")))", "bool true"},
      {R"(IsList(attributes["bytes"]))", "bool false"},
      {R"(IsList(attributes["s"]))", "bool false"},
      {R"(IsList(attributes["missing"]))", "bool false"},
      {R"(IsList(attributes["m"]))", "bool false"},
      {R"(IsEmpty(""))", "bool true"},
      {R"(IsEmpty(attributes["es"]))", "bool true"},
      {"IsEmpty(0)", "bool true"},
      {"IsEmpty(-0.0)", "bool true"},
      {"IsEmpty(false)", "bool true"},
      {"IsEmpty(1)", "bool false"},
      {R"(IsEmpty(attributes["m"]))", "bool false"},
      {R"(IsEmpty(attributes["em"]))", "bool true"},
      {R"(IsEmpty(attributes["el"]))", "bool true"},
      {R"(IsEmpty(attributes["l"]))", "bool false"},
      {R"(IsEmpty(attributes["missing"]))", "bool true"},
      {R"(IsEmpty(attributes["e"]))", "bool true"},
      {R"(IsEmpty(attributes["x"]))", "bool false", SetX(R"(Double("nan"))")},
      {"IsEmpty([])", "bool true"},
      {"IsEmpty({})", "bool true"},
      {R"(IsEmpty(attributes))", "bool false"},
  };
  testing::ExpectCases(TypeParser(), cases);
}

// Len(attributes) is 11 because Record puts eleven entries: s, i, d, b, m, l, el, em, bytes, e and
// es. Adding one there changes this want.
TEST(TypeConverters, LenAndLog) {
  // Starts right after the type name, which each row puts in front.
  const std::string unsupported =
      ". target must be a string, []interface {}, map[string]interface {}, tcommon.Map, tcommon.Slice, tcommon.Value "
      "(of type Str, Map or Slice), or one of the supported list types of the log, metric or trace data";
  // Log refuses a missing value although Double, over the same FloatLikeGetter, returns null for
  // it. The text "10" becomes a number first, and its logarithm is 2.302585092994046. Infinity is
  // greater than zero, so it passes the check and stays infinity.
  const std::vector<Case> cases = {
      {R"(Len("héllo"))", "int64 6"},
      {R"(Len(attributes["m"]))", "int64 2"},
      {R"(Len(attributes["l"]))", "int64 3"},
      {R"(Len(attributes["el"]))", "int64 0"},
      {R"(Len(attributes["bytes"]))", "int64 2"},
      {R"(Len(attributes))", "int64 11"},
      {"Len([1, 2, 3])", "int64 3"},
      {R"(Len({"a": 1, "b": 2, "c": 3}))", "int64 3"},
      {R"(Len(Split("a,b,c,d", ",")))", "int64 4"},
      {"Len(5)", "error: Len: unsupported target type int64" + unsupported},
      {R"(Len(attributes["missing"]))", "error: Len: unsupported target type <nil>" + unsupported},
      {"Len(Fail())", "error: converter failed"},
      {"Log(1)", "float64 0"},
      {R"(Log(attributes["x"]))", "float64 2.302585092994046", SetX(R"("10")")},
      {"Log(0)", "error: invalid input: expected number greater than zero but got 0"},
      {"Log(-2.5)", "error: invalid input: expected number greater than zero but got -2.5"},
      {R"(Log(attributes["missing"]))", "error: invalid input: <nil>"},
      {R"(Log(Double("inf")))", "float64 inf"},
  };
  testing::ExpectCases(TypeParser(), cases);
}

// Maps nested past the walks' shared bound are not turned into text.
TEST(TypeConverters, StringStopsAtTheNestingBound) {
  Parser<K> p = TypeParser();
  // The first two depths sit on either side of the bound: 100 nested maps still become text, 101
  // fail. Depth 10000 shows that far deeper nesting ends in the same error.
  for (auto [depth, want] : {std::pair{kMaxValueDepth, std::string("string")},
                             std::pair{kMaxValueDepth + 1, std::string("error: value nested deeper than 100 levels")},
                             std::pair{10000, std::string("error: value nested deeper than 100 levels")}}) {
    testing::Record rec;
    tcommon::Map m = rec.ctx.record.Attributes().PutEmptyMap("deep");
    // Starts at 1 because the map under deep is already the first level, so depth 100 adds 99
    // more. m moves to the new child each time, while the record keeps the whole chain.
    for (int i = 1; i < depth; ++i) m = m.PutEmptyMap("a");
    std::string got = testing::Eval(p, R"(String(attributes["deep"]))", rec);
    // Compares only the start, as a successful result goes on with the long JSON text; for it the
    // want is just the type name.
    EXPECT_EQ(got.substr(0, want.size()), want) << depth;
  }
}

// Every create function refuses an argument record of another kind.
TEST(TypeConverters, RefuseForeignArgumentRecords) {
  // The second field builds the expected message: "Bool" gives "BoolFactory args must be of type
  // *BoolArguments". Each factory is tried with a table whose Target is a Setter and with a null
  // pointer, so it has to check its arguments before reading the getter from them. A new converter
  // needs a row here as well as an entry in TypeParser.
  testing::ExpectRefusals({
      {NewBoolFactory<K>(), "Bool"},
      {NewDoubleFactory<K>(), "Double"},
      {NewIntFactory<K>(), "Int"},
      {NewStringFactory<K>(), "String"},
      {NewIsBoolFactory<K>(), "IsBool"},
      {NewIsDoubleFactory<K>(), "IsDouble"},
      {NewIsIntFactory<K>(), "IsInt"},
      {NewIsStringFactory<K>(), "IsString"},
      {NewIsMapFactory<K>(), "IsMap"},
      {NewIsListFactory<K>(), "IsList"},
      {NewIsEmptyFactory<K>(), "IsEmpty"},
      {NewLenFactory<K>(), "Len"},
      {NewLogFactory<K>(), "Log"},
  });
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
