/*
 * Checks the case converters end to end, by parsing expressions and evaluating them rather than
 * calling the text functions directly. The table test compares rendered results and errors, the
 * second test feeds malformed UTF-8 in through a record attribute, and the last gives the
 * factories foreign argument records. The first two get their parser from CaseParser, and the
 * table writes its expected strings through Str.
 */
#include "tsl/tslfuncs/case.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Case;
using testing::K;

// Each call builds a new parser from new factories, so the tests share no parser state. A new
// converter has to be added here before a row can name it.
Parser<K> CaseParser() {
  return testing::ParserWith({NewToLowerCaseFactory<K>(), NewToUpperCaseFactory<K>(), NewToSnakeCaseFactory<K>(),
                              NewToCamelCaseFactory<K>(), NewConvertCaseFactory<K>()});
}

// Gives the form in which the table expects a string result: the kind, a space and the text in
// double quotes, so Str("ab_c") is string "ab_c". Nothing in the text is escaped.
std::string Str(std::string_view s) { return "string \"" + std::string(s) + "\""; }

// The less obvious rows pin rules. Lower case looks at one code point at a time, so the last
// letter of ΣΑΣ becomes σ and not the word-final ς. In snake case a run of capitals is one word up
// to the capital that starts the next, as in xml_parser, and digits stand as their own word, as in
// my_var_2_x. Inner separators each give an underscore (a__b), while outer white space is dropped.
TEST(CaseConverters, Results) {
  // A result starting with "error:" is a failure while evaluating, one starting with "bind:" a
  // failure while the expression is built. The names for ConvertCase match exactly: neither
  // "Upper" nor " lower" is accepted.
  const std::vector<Case> cases = {
      // Every converter leaves the empty string as it is.
      {R"(ToLowerCase(""))", Str("")},
      {R"(ToUpperCase(""))", Str("")},
      {R"(ToSnakeCase(""))", Str("")},
      {R"(ToCamelCase(""))", Str("")},
      {R"(ConvertCase("", "camel"))", Str("")},
      // Simple one-to-one mappings of Unicode.
      {R"(ToUpperCase("straße"))", Str("STRAßE")},
      {R"(ToLowerCase("ÄÖÜ"))", Str("äöü")},
      {R"(ToLowerCase("ΣΑΣ Дом"))", Str("σασ дом")},
      {R"(ToUpperCase("ǆ ǅ µ ÿ"))", Str("Ǆ Ǆ Μ Ÿ")},
      {R"(ToLowerCase("ǅ İ K"))", Str("ǆ i k")},
      {R"(ToUpperCase("𐐨a"))", Str("𐐀A")},
      {R"(ToLowerCase("MiXeD 123 _-"))", Str("mixed 123 _-")},
      {R"(ToUpperCase(attributes["i"]))", "error: expected string but got int64"},
      {R"(ToLowerCase(attributes["missing"]))", "error: expected string but got nil"},
      // Snake case.
      {R"(ToSnakeCase("HelloWorld"))", Str("hello_world")},
      {R"(ToSnakeCase("XMLParser"))", Str("xml_parser")},
      {R"(ToSnakeCase("myVar2x"))", Str("my_var_2_x")},
      {R"(ToSnakeCase("Hello World"))", Str("hello_world")},
      {R"(ToSnakeCase("hello-world"))", Str("hello_world")},
      {R"(ToSnakeCase("a.b"))", Str("a_b")},
      {R"(ToSnakeCase("a  b"))", Str("a__b")},
      {R"(ToSnakeCase("already_snake"))", Str("already_snake")},
      {R"(ToSnakeCase("AbC"))", Str("ab_c")},
      {R"(ToSnakeCase("ID"))", Str("id")},
      {R"(ToSnakeCase("A1"))", Str("a_1")},
      {R"(ToSnakeCase("  Padded Text  "))", Str("padded_text")},
      {R"(ToSnakeCase("   "))", Str("")},
      {R"(ToSnakeCase("ÄbcDé"))", Str("Äbc_dé")},
      {"ToSnakeCase(\"\\tTabbed\\n\")", Str("tabbed")},
      // Camel case.
      {R"(ToCamelCase("hello_world"))", Str("HelloWorld")},
      {R"(ToCamelCase("hello world"))", Str("HelloWorld")},
      {R"(ToCamelCase("hello-world"))", Str("HelloWorld")},
      {R"(ToCamelCase("XML_parser"))", Str("XmlParser")},
      {R"(ToCamelCase("version2beta"))", Str("Version2Beta")},
      {R"(ToCamelCase("a/b"))", Str("Ab")},
      {R"(ToCamelCase("héllo"))", Str("Hllo")},
      {R"(ToCamelCase("ABC"))", Str("Abc")},
      {R"(ToCamelCase("foo__bar"))", Str("FooBar")},
      {R"(ToCamelCase("1abc"))", Str("1Abc")},
      {R"(ToCamelCase("snake_case_2_words"))", Str("SnakeCase2Words")},
      {R"(ToCamelCase("   "))", Str("")},
      // ConvertCase.
      {R"(ConvertCase("Hello World", "lower"))", Str("hello world")},
      {R"(ConvertCase("Hello World", "upper"))", Str("HELLO WORLD")},
      {R"(ConvertCase("Hello World", "snake"))", Str("hello_world")},
      {R"(ConvertCase("hello world", "camel"))", Str("HelloWorld")},
      {R"(ConvertCase("x", "Upper"))", "bind: invalid case: Upper, allowed cases are: lower, upper, snake, camel"},
      {R"(ConvertCase("x", "kebab"))", "bind: invalid case: kebab, allowed cases are: lower, upper, snake, camel"},
      {R"(ConvertCase("x", " lower"))", "bind: invalid case:  lower, allowed cases are"},
      {R"(ConvertCase(attributes["i"], "snake"))", "error: expected string but got int64"},
  };
  testing::ExpectCases(CaseParser(), cases);
}

// Bytes that are not UTF-8 pass through lower and upper case unchanged.
TEST(CaseConverters, KeepInvalidBytes) {
  Parser<K> p = CaseParser();
  testing::Record rec;
  // Three kinds of malformed input: 0xff occurs nowhere in UTF-8, 0xc3 opens a two-byte sequence
  // but z does not continue it, and 0xe2 0x82 is a three-byte sequence cut short. An attribute
  // brings the bytes to the converter without passing them through the expression parser.
  rec.ctx.record.Attributes().PutStr("bad", "A\xff\xc3z\xe2\x82");
  // Upper case must still turn z into Z, which shows that the stray 0xc3 does not swallow the byte
  // after it.
  for (auto [text, want] : {std::pair{R"(ToLowerCase(attributes["bad"]))", std::string_view("a\xff\xc3z\xe2\x82")},
                            std::pair{R"(ToUpperCase(attributes["bad"]))", std::string_view("A\xff\xc3Z\xe2\x82")}}) {
    auto e = p.ParseValueExpression(text);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    Result<Val> v = (*e)->Eval(Context::Background(), &rec.ctx);
    // The kind is asserted before AsStr reads the value as a string.
    ASSERT_TRUE(v.ok() && v->Kind() == ValKind::Str) << text;
    EXPECT_EQ(v->AsStr(), want) << text;
  }
}

// Every create function refuses an argument record of another kind.
TEST(CaseConverters, RefuseForeignArgumentRecords) {
  // Pairs each factory with its function name. A factory missing from this list has its argument
  // check untested, even if CaseParser registers it.
  testing::ExpectRefusals({
      {NewToLowerCaseFactory<K>(), "ToLowerCase"},
      {NewToUpperCaseFactory<K>(), "ToUpperCase"},
      {NewToSnakeCaseFactory<K>(), "ToSnakeCase"},
      {NewToCamelCaseFactory<K>(), "ToCamelCase"},
      {NewConvertCaseFactory<K>(), "ConvertCase"},
  });
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
