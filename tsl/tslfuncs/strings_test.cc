#include "tsl/tslfuncs/strings.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Case;
using testing::K;

// The table reaches the string converters through this list. Nothing ties it to the list in
// RefuseForeignArgumentRecords, so a new factory has to be added to both by hand.
Parser<K> StringParser() {
  return testing::ParserWith({NewConcatFactory<K>(), NewSplitFactory<K>(), NewSubstringFactory<K>(),
                              NewFormatFactory<K>(), NewTrimFactory<K>(), NewTrimPrefixFactory<K>(),
                              NewTrimSuffixFactory<K>(), NewHasPrefixFactory<K>(), NewHasSuffixFactory<K>(),
                              NewIndexFactory<K>()});
}

// Each row pairs an expression with its rendered outcome: type and value, "bind:" for a failure
// found before evaluation, or "error:" for one found while evaluating. Concat's literal delimiter
// 1 fails at bind, while attributes["i"], also an int64, fails once the attribute is read.
TEST(StringConverters, Results) {
  // Some rows pin an order. Substring with start -1 and a missing length must report the start,
  // which is checked before length is read; with a missing target and length -2 it must report the
  // length, as target is read last. Others pin boundaries: é fills bytes 1 and 2 of "aé", so a
  // utf8_safe cut of bytes 0 and 1 backs up to "a", and one starting at byte 2 yields nothing. An
  // empty target splits into one empty piece, but into none when the delimiter is empty too.
  const std::vector<Case> cases = {
      // Concat: items through the string-like reading, <nil> for no value.
      {R"(Concat(["a", attributes["missing"], 1, true], "-"))", R"(string "a-<nil>-1-true")"},
      {R"(Concat([], "-"))", R"(string "")"},
      {R"(Concat(["only"], "-"))", R"(string "only")"},
      {R"(Concat([attributes["s"], attributes["d"], attributes["m"]], "|"))",
       R"(string "hello|2.5|{\"a\":\"x\",\"b\":1}")"},
      {R"(Concat(attributes["l"], "+"))", R"(string "1+2.5+x")"},
      {R"(Concat(["a", "b"], 1))", "bind: expected string but got int64"},
      {R"(Concat(["a", "b"], attributes["i"]))", "error: expected string but got int64"},
      {R"(Concat(["a"], attributes["missing"]))", "error: expected string but got nil"},
      // Split.
      {R"(Split("a,,b,", ","))", R"([]string ["a","","b",""])"},
      {R"(Split("a,b,", ","))", R"([]string ["a","b",""])"},
      {R"(Split("abc", ","))", R"([]string ["abc"])"},
      {R"(Split("", ","))", R"([]string [""])"},
      {R"(Split("", ""))", "[]string []"},
      {R"(Split("héllo", ""))", R"([]string ["h","é","l","l","o"])"},
      {R"(Split("a--b---c", "--"))", R"([]string ["a","b","-c"])"},
      {R"(Split(attributes["i"], ","))", "error: expected string but got int64"},
      // Substring: start, then length, then the target.
      {R"(Substring("hello", 1, 3))", R"(string "ell")"},
      {R"(Substring("hello", 2, 3))", R"(string "llo")"},
      {R"(Substring("hello", 3, 3))",
       "error: invalid range for substring function, start(3)+length(3) cannot be greater than the length of target "
       "string(5)"},
      {R"(Substring("hello", 6, 1))",
       "error: invalid range for substring function, start(6)+length(1) cannot be greater than the length of target "
       "string(5)"},
      {R"(Substring("hello", 0, 0))", "error: invalid length for substring function, 0 cannot be negative or zero"},
      {R"(Substring("hello", -1, attributes["missing"]))",
       "error: invalid start for substring function, -1 cannot be negative"},
      {R"(Substring(attributes["missing"], 0, -2))",
       "error: invalid length for substring function, -2 cannot be negative or zero"},
      {R"(Substring("aé", 0, 2))", R"(string "a\ufffd")"},
      {R"(Substring("aé", 0, 2, true))", R"(string "a")"},
      {R"(Substring("aé", 2, 1))", R"(string "\ufffd")"},
      {R"(Substring("aé", 2, 1, utf8_safe = true))", R"(string "")"},
      {R"(Substring("aé", 1, 2, true))", R"(string "é")"},
      // Format.
      {R"(Format("%s-%d", ["a", 5]))", R"(string "a-5")"},
      {R"(Format("%v", [1000000.0]))", R"(string "1e+06")"},
      {R"(Format("%v", [attributes["missing"]]))", R"(string "<nil>")"},
      {R"(Format("%v %v", [true, 1.5]))", R"(string "true 1.5")"},
      {R"(Format("no verbs", []))", R"(string "no verbs")"},
      {R"(Format("%s %s", ["a"]))", R"x(string "a %!s(MISSING)")x"},
      {R"(Format("%v", [Fail()]))", "error: converter failed"},
      // Trim: code points of the set, from both ends.
      {R"(Trim("  hi  "))", R"(string "hi")"},
      {R"(Trim("xxhixx", "x"))", R"(string "hi")"},
      {"Trim(\"\\thi\\t\")", R"(string "\thi\t")"},
      {R"(Trim("abcba", "ab"))", R"(string "c")"},
      {R"(Trim(" hi ", ""))", R"(string " hi ")"},
      {R"(Trim("éaé", "é"))", R"(string "a")"},
      {R"(Trim("ééé", "é"))", R"(string "")"},
      // Prefixes and suffixes: one copy, exact bytes.
      {R"(TrimPrefix("prefix-value", "prefix-"))", R"(string "value")"},
      {R"(TrimPrefix("value", "prefix-"))", R"(string "value")"},
      {R"(TrimPrefix("abc", "abc"))", R"(string "")"},
      {R"(TrimPrefix("abc", ""))", R"(string "abc")"},
      {R"(TrimSuffix("a.log.log", ".log"))", R"(string "a.log")"},
      {R"(HasPrefix("abc", ""))", "bool true"},
      {R"(HasPrefix("abc", "ab"))", "bool true"},
      {R"(HasPrefix("ab", "abc"))", "bool false"},
      {R"(HasSuffix("abc", "C"))", "bool false"},
      {R"(HasSuffix("abc", "bc"))", "bool true"},
      {R"(HasSuffix(attributes["missing"], "c"))", "error: expected string but got nil"},
      // Index of text in text, of a value in a list.
      {R"(Index("hello", "l"))", "int64 2"},
      {R"(Index("hello", "z"))", "int64 -1"},
      {R"(Index("hello", ""))", "int64 0"},
      {R"(Index("hello", 1))", "error: invalid value type for Index function, value must be a string"},
      {R"(Index(["a", "b", "b"], "b"))", "int64 1"},
      {R"(Index([1, 2], "1"))", "int64 -1"},
      {R"(Index(attributes["l"], 2.5))", "int64 1"},
      {R"(Index(attributes["l"], attributes["s"]))", "int64 -1"},
      {R"(Index(attributes["s"], attributes["es"]))", "int64 0"},
      {R"(Index([], 1))", "int64 -1"},
      {R"(Index(attributes["missing"], "a"))", "error: expected tcommon.Slice but got nil"},
      {R"(Index(5, "a"))", "error: expected tcommon.Slice but got int64"},
  };
  testing::ExpectCases(StringParser(), cases);
}

// Without utf8_safe the cut keeps the exact bytes, half a character too.
TEST(StringConverters, SubstringCutsBytes) {
  Parser<K> p = StringParser();
  testing::Record rec;
  // The text "aé" is the bytes 61 c3 a9. Start 0 with length 2 keeps 61 c3, and start 2 with
  // length 1 keeps a9 alone, so each result holds half of the é.
  for (auto [text, want] : {std::pair{R"(Substring("aé", 0, 2))", std::string_view("a\xc3")},
                            std::pair{R"(Substring("aé", 2, 1))", std::string_view("\xa9")}}) {
    auto e = p.ParseValueExpression(text);
    // Has to end the test on failure, since the next step dereferences the parsed expression.
    ASSERT_TRUE(e.ok()) << e.error().Message();
    Result<Val> v = (*e)->Eval(Context::Background(), &rec.ctx);
    // The kind is checked before AsStr reads the value as text.
    ASSERT_TRUE(v.ok() && v->Kind() == ValKind::Str) << text;
    EXPECT_EQ(v->AsStr(), want) << text;
  }
}

// A create function refuses the argument record of another function.
TEST(StringConverters, RefuseAnotherArgumentRecord) {
  FactoryPtr<K> split = NewSplitFactory<K>();
  FactoryPtr<K> trim = NewTrimFactory<K>();
  // Built from Trim's parameters, so it is a well-formed record that merely belongs to a different
  // function.
  Arguments foreign(*trim->Params());
  Result<ExprFunc<K>> f = split->CreateFunction(FunctionContext{}, &foreign);
  ASSERT_FALSE(f.ok());
  // The message names the record Split wanted, not the one it was given.
  EXPECT_EQ(f.error().Message(), "SplitFactory args must be of type *SplitArguments");
  // A null record must come back as an error too: CheckArguments runs before the create function
  // reads any argument through the pointer.
  EXPECT_FALSE(trim->CreateFunction(FunctionContext{}, nullptr).ok());
}

// Every create function refuses an argument record of another kind.
TEST(StringConverters, RefuseForeignArgumentRecords) {
  // Each name is the record name that the factory passes to CheckArguments, so renaming a record
  // means changing it here as well.
  testing::ExpectRefusals({
      {NewConcatFactory<K>(), "Concat"},
      {NewSplitFactory<K>(), "Split"},
      {NewSubstringFactory<K>(), "Substring"},
      {NewFormatFactory<K>(), "Format"},
      {NewTrimFactory<K>(), "Trim"},
      {NewTrimPrefixFactory<K>(), "TrimPrefix"},
      {NewTrimSuffixFactory<K>(), "TrimSuffix"},
      {NewHasPrefixFactory<K>(), "HasPrefix"},
      {NewHasSuffixFactory<K>(), "HasSuffix"},
      {NewIndexFactory<K>(), "Index"},
  });
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
