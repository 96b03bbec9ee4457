// The texts users see when a statement, condition or value expression does
// not parse, pinned in one table.
#include <gtest/gtest.h>

#include <string>

#include "tsl/grammar_parser.h"
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::tsl::grammar {
namespace {

enum class Kind { Statement, Condition, Expression };

Error ParseFailure(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::Statement: {
      auto r = ParseStatement(text);
      return r.ok() ? Error() : r.error();
    }
    case Kind::Condition: {
      auto r = ParseCondition(text);
      return r.ok() ? Error() : r.error();
    }
    case Kind::Expression: {
      auto r = ParseValueExpression(text);
      return r.ok() ? Error() : r.error();
    }
  }
  return {};
}

std::string NestedText(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct Case {
  Kind kind;
  std::string text;
  std::string message;
};

TEST(GrammarErrors, MessagesOfEveryKindOfFailure) {
  const Case cases[] = {
      // The checks after a successful parse.
      {Kind::Statement, R"(Set(attributes["a"], "b"))",
       "1:1: statement failed to parse near `Set(attrib`: editor names must start with a lowercase letter but got "
       "'Set'"},
      {Kind::Statement, R"(set(x, 1)["a"])",
       "1:10: statement failed to parse near `[\"a\"]`: only paths and converters may be indexed, not editors, but "
       "got set[a]"},
      {Kind::Statement, R"(set(x, 1)["a"][0])",
       "1:10: statement failed to parse near `[\"a\"][0]`: only paths and converters may be indexed, not editors, "
       "but got set[a][0]"},
      {Kind::Statement, "set(x, foo(1))",
       "1:8: statement failed to parse near `foo(1))`: converter names must start with an uppercase letter but got "
       "'foo'"},
      {Kind::Expression, "foo(1) + 1",
       "1:1: expression failed to parse near `foo(1) + 1`: converter names must start with an uppercase letter but "
       "got 'foo'"},
      {Kind::Statement, "set(x, Filter(y, (a) => (b) => b))",
       "1:25: statement failed to parse near `(b) => b))`: lambda body cannot result into another lambda "
       "expression"},
      // Two failures of the checks: joined, each with its own position; the
      // first position is kept.
      {Kind::Statement, "set(x, foo(1)) where bar(2) == 1",
       "1:8: statement failed to parse: 1:8: converter names must start with an uppercase letter but got 'foo'; "
       "1:22: converter names must start with an uppercase letter but got 'bar'"},
      // A converter's own arguments are not checked when it stands in the
      // editor's place.
      {Kind::Statement, "Keep(foo(1))",
       "1:1: statement failed to parse near `Keep(foo(1`: editor names must start with a lowercase letter but got "
       "'Keep'"},
      // Unexpected tokens: what was expected follows when known.
      {Kind::Statement, "set(x, 1", "1:9: statement has invalid syntax: (expected \")\")"},
      {Kind::Expression, "[1, 2,]", "1:6: expression has invalid syntax near `,]`: (expected \"]\")"},
      {Kind::Expression, "Span_kind", "1:2: expression has invalid syntax near `pan_kind`: (expected (?! Lowercase))"},
      {Kind::Statement, "set(x, 1e5)", "1:9: statement has invalid syntax near `e5)`: (expected \")\")"},
      {Kind::Statement, "Xor(1)", "1:2: statement has invalid syntax near `or(1)`: (expected \"(\")"},
      {Kind::Condition, "a ==", "1:5: condition has invalid syntax: (expected field)"},
      {Kind::Statement, R"(set(attributes[1 + 1], 1))",
       "1:15: statement has invalid syntax near `[1 + 1], 1`: (expected \")\")"},
      // Tokens left over: no expectation, the message ends with the colon.
      {Kind::Statement, "set(x, 1) set(y, 2)", "1:11: statement has invalid syntax near `set(y, 2)`:"},
      {Kind::Statement, "set(x, 1) WHERE a == 1", "1:11: statement has invalid syntax near `WHERE a ==`:"},
      {Kind::Condition, "a == b == c", "1:8: condition has invalid syntax near `== c`:"},
      {Kind::Statement, "", "1:1: statement has invalid syntax:"},
      {Kind::Statement, "  \n ", "2:2: statement has invalid syntax:"},
      // A failure further on than the leftover token is the one reported.
      {Kind::Statement, "set(x, 1) where", "1:16: statement has invalid syntax: (expected field)"},
      // Lexing: the whole text is split first, so a bad character wins over
      // an earlier syntax error.
      {Kind::Statement, "set(x, 1)) #", "1:12: statement failed to parse near `#`: lexer: invalid input text \"#\""},
      {Kind::Statement, "set(x,\n  #y)",
       "2:3: statement failed to parse near `#y)`: lexer: invalid input text \"#y)\""},
      {Kind::Statement, "set(x, _x)", "1:8: statement failed to parse near `_x)`: lexer: invalid input text \"_x)\""},
      {Kind::Expression, "$abcdefghijklmnopq",
       "1:1: expression failed to parse near `$abcdefghi`: lexer: invalid input text \"$abcdefghijklmno...\""},
      {Kind::Statement, "set(x, \"a\\\nb\")",
       "1:8: statement failed to parse near `\"a\\\nb\")`: lexer: invalid input text \"\\\"a\\\\\\nb\\\")\""},
      // String escapes.
      {Kind::Statement, R"(set(x, "a\qb"))",
       "1:8: statement failed to parse near `\"a\\qb\")`: invalid quoted string \"\\\"a\\\\qb\\\"\": invalid syntax"},
      {Kind::Condition, R"(x == "\'")",
       "1:6: condition failed to parse near `\"\\'\"`: invalid quoted string \"\\\"\\\\'\\\"\": invalid syntax"},
      {Kind::Expression, R"("\400")",
       "1:1: expression failed to parse near `\"\\400\"`: invalid quoted string \"\\\"\\\\400\\\"\": invalid syntax"},
      {Kind::Expression, R"("\uD800")",
       "1:1: expression failed to parse near `\"\\uD800\"`: invalid quoted string \"\\\"\\\\uD800\\\"\": invalid "
       "syntax"},
      // Captures and conversions.
      {Kind::Expression, "0xABC",
       "1:1: expression failed to parse near `0xABC`: failed to capture: byte literals must have an even number of "
       "hexadecimal digits, but got 0xABC: odd length hex string"},
      {Kind::Condition, "x == 0xABC",
       "1:6: condition failed to parse near `0xABC`: failed to capture: byte literals must have an even number of "
       "hexadecimal digits, but got 0xABC: odd length hex string"},
      {Kind::Expression, "09",
       "1:1: expression failed to parse near `09`: failed to conform: parsing \"09\": invalid syntax"},
      {Kind::Expression, "9223372036854775808",
       "1:1: expression failed to parse near `9223372036`: failed to conform: parsing \"9223372036854775808\": value "
       "out of range"},
      {Kind::Expression, "1.5e999",
       "1:1: expression failed to parse near `1.5e999`: failed to conform: parsing \"1.5e999\": value out of range"},
      // In a statement the argument that failed its capture is abandoned and
      // the call's closing parenthesis is then missing.
      {Kind::Statement, "set(x, 0xABC)", "1:6: statement has invalid syntax near `, 0xABC)`: (expected \")\")"},
      {Kind::Statement, "set(x, 09)", "1:6: statement has invalid syntax near `, 09)`: (expected \")\")"},
      // Columns count characters; the near text drops a character that the
      // ten-byte window cuts.
      {Kind::Statement, "set(\xc3\xa9, 1)",
       "1:5: statement failed to parse near `\xc3\xa9, 1)`: lexer: invalid input text \"\xc3\xa9, 1)\""},
      {Kind::Statement, "set(x, \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac)",
       "1:8: statement failed to parse near `\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac`: lexer: invalid input text "
       "\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac)\""},
      // Nesting deeper than the limit stops the parse where the level too
      // many opens.
      {Kind::Expression, NestedText(101, "[", "1", "]"),
       "1:101: expression failed to parse near `[1]]]]]]]]`: nesting is deeper than 100 levels"},
      {Kind::Condition, NestedText(120, "(", "a == 1", ")"),
       "1:101: condition failed to parse near `((((((((((`: nesting is deeper than 100 levels"},
      {Kind::Statement, "set(x, " + NestedText(150, "F(", "1", ")") + ")",
       "1:207: statement failed to parse near `(F(F(F(F(F`: nesting is deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = ParseFailure(c.kind, c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_NE(As<tslerror::PositionedError>(err), nullptr);
  }
}

TEST(GrammarErrors, WrapsTheGrammarsFailureAndKeepsItsPosition) {
  auto r = ParseStatement("set(x, 1) set(y, 2)");
  ASSERT_FALSE(r.ok());
  const auto* wrapper = dynamic_cast<const tslerror::PositionedError*>(r.error().get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_TRUE(wrapper->GetPosition());
  EXPECT_EQ(*wrapper->GetPosition(), tslerror::Position(1, 10, 11));
  EXPECT_NE(As<UnexpectedTokenError>(r.error()), nullptr);
  EXPECT_EQ(wrapper->Text(), "statement has invalid syntax near `set(y, 2)`:");

  // Several failures of the checks: the custom error is the cause, and its
  // first member's position is kept.
  auto joined = ParseStatement("set(x, foo(1)) where bar(2) == 1");
  ASSERT_FALSE(joined.ok());
  const auto* custom = As<GrammarCustomError>(joined.error());
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Errors().size(), 2u);
  const auto* outer = dynamic_cast<const tslerror::PositionedError*>(joined.error().get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(*outer->GetPosition(), tslerror::Position(1, 7, 8));
}

TEST(GrammarErrors, CauseWithoutPositionIsInvalidWithoutPrefix) {
  Error err = FormatParseError("statement", "set(x, 1)", Error::New("unknown function"));
  EXPECT_EQ(err.Message(), "statement is invalid: unknown function");
  // A positioned cause from binding keeps its place and near text.
  Error bound = FormatParseError(
      "condition", "a == Foo(1)",
      tslerror::Errorf({.filename = "", .offset = 5, .line = 1, .column = 6}, "undefined function \"Foo\""));
  EXPECT_EQ(bound.Message(), "1:6: condition failed to parse near `Foo(1)`: undefined function \"Foo\"");
  // Wrapped further out by a plain error: the position is still found, the
  // reason is the outer error's whole text.
  Error wrapped = Errorf("while binding: {}",
                         tslerror::Errorf({.filename = "", .offset = 0, .line = 1, .column = 1}, "bad argument"));
  EXPECT_EQ(FormatParseError("expression", "x", wrapped).Message(),
            "1:1: expression failed to parse near `x`: while binding: 1:1: bad argument");
}

TEST(GrammarErrors, NearText) {
  struct NearCase {
    std::string text;
    int64_t offset;
    std::string near;
  };
  const NearCase cases[] = {
      {"set(x, 1) where", 0, "set(x, 1)"},
      {"set(x, 1) where", 15, ""},
      {"set(x, 1) where", 16, ""},
      {"set(x, 1) where", -1, ""},
      {"a          b", 1, ""},
      // Ten bytes end inside the third euro sign, which disappears.
      {"x = \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 0, "x = \xe2\x82\xac\xe2\x82\xac"},
      {"\xff\xfe"
       "abc",
       0, "abc"},
      {"\xc2\xa0"
       "abc\xe3\x80\x80",
       0, "abc"},
  };
  for (const NearCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NearParseError(c.text, c.offset), c.near);
  }
}

}  // namespace
}  // namespace quarnel::tsl::grammar
