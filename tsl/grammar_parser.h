// The grammar of the statement language: lexing, parsing and the checks run
// on a tree after it parsed, with the exact error texts users see.
//
//   Result<ParsedStatement> s = ParseStatement(R"(set(attributes["k"], "v") where name == "x")");
//   ParseStatement(R"(Set(attributes["a"], "b"))").error().Message()
//     == "1:1: statement failed to parse near `Set(attrib`: editor names must start with a "
//        "lowercase letter but got 'Set'"
//
// Every failure of a text is a tslerror::PositionedError made by
// FormatParseError, whose cause is the grammar's own error: an
// UnexpectedTokenError, a GrammarError (lexing, string escapes, captures,
// nesting) or the GrammarCustomError of the checks. Parsing keeps no state
// between calls; any thread may parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/grammar.h"

namespace quarnel::tsl::grammar {

// The lexer's rules, in the order they are tried at each place of a text;
// the first whose pattern matches there makes the token. Eof ends every
// token list.
enum class TokenType : uint8_t {
  Bytes,         // 0x[a-fA-F0-9]+
  Float,         // (\d+\.\d*|\d*\.\d+)([eE][-+]?\d+)?
  Int,           // \d+
  String,        // "(\\.|[^\\"])*"
  Nil,           // \b(nil)\b
  OpNot,         // \b(not)\b
  OpOr,          // \b(or)\b
  OpAnd,         // \b(and)\b
  OpComparison,  // ==|!=|>=|<=|>|<
  LambdaArrow,   // =>
  OpAddSub,      // \+|\-
  OpMultDiv,     // \/|\*
  Boolean,       // \b(true|false)\b
  Equal,         // =
  LParen,
  RParen,
  LBrace,
  RBrace,
  Colon,
  Punct,       // [,.\[\]]
  Uppercase,   // [A-Z][A-Z0-9_]*
  Lowercase,   // [a-z][a-z0-9_]*
  Whitespace,  // \s+ (dropped)
  Underscore,  // \b(_)\b
  Eof,
};

std::string_view TokenTypeName(TokenType t);

// `value` is the matched text, except for String tokens, whose value is the
// unquoted content. `raw_size` is the byte length of the matched text.
struct Token {
  TokenType type = TokenType::Eof;
  std::string value;
  LexerPosition pos;
  size_t raw_size = 0;
};

// The tokens of text without white space, ending with an Eof token at the
// end of the text. Fails with the GrammarError of the first place no rule
// matches ("lexer: invalid input text %q") or of the first string literal
// whose escapes do not decode ("invalid quoted string %q: invalid syntax").
Result<std::vector<Token>> Lex(std::string_view text);

// Decodes a double-quoted literal (quotes included): the escapes \a \b \f
// \n \r \t \v \\ \", three octal digits (at most 377), \x with two, \u with
// four and \U with eight hexadecimal digits (a Unicode scalar value).
// Octal and \x escapes give the character of that code point. Invalid UTF-8
// becomes U+FFFD. Fails with "invalid syntax".
Result<std::string> Unquote(std::string_view literal);

// Nesting deeper than this (brackets, parentheses, braces, call arguments,
// lambda bodies) ends the parse with "nesting is deeper than 100 levels"
// at the token that opens the level too many.
inline constexpr int kMaxNestingDepth = 100;

// A positioned error of the grammar: its text without the position and the
// place. Message() is "<line>:<column>: <text>".
class GrammarError : public ErrorBase {
 public:
  GrammarError(std::string text, LexerPosition pos) : text_(std::move(text)), pos_(std::move(pos)) {}
  std::string Message() const override;
  virtual std::string Text() const { return text_; }
  const LexerPosition& Pos() const { return pos_; }

 private:
  std::string text_;
  LexerPosition pos_;
};

// A token where the grammar allows none of its kind: `unexpected token "x"`,
// followed by " (expected <what>)" when the grammar knows what it expected.
// Failed alternatives make many of these and few are shown: the text is
// built only when asked for.
class UnexpectedTokenError final : public GrammarError {
 public:
  // `expected` must outlive the error (the grammar passes literals).
  UnexpectedTokenError(const Token& unexpected, std::string_view expected)
      : GrammarError("", unexpected.pos),
        token_(unexpected.type == TokenType::Eof ? std::string() : unexpected.value),
        eof_(unexpected.type == TokenType::Eof),
        expected_(expected) {}
  std::string Text() const override;

 private:
  std::string token_;
  bool eof_;
  std::string_view expected_;
};

// The failures the checks after a successful parse found, in walk order.
// Message() is their full texts joined with "; ".
class GrammarCustomError final : public ErrorBase {
 public:
  explicit GrammarCustomError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return errs_; }
  const std::vector<Error>& Errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Parse a whole text, then run the checks. Failures come through
// FormatParseError with the kind "statement", "condition" or "expression".
Result<ParsedStatement> ParseStatement(std::string_view text);
Result<BooleanExpression> ParseCondition(std::string_view text);
Result<Value> ParseValueExpression(std::string_view text);

// The grammar checks; an empty error, or a GrammarCustomError.
Error CheckForCustomError(const ParsedStatement& s);
Error CheckForCustomError(const BooleanExpression& b);
Error CheckForCustomError(const Value& v);

// The one conversion of every failure of a text into what the user sees:
// "<kind> failed to parse near `<near>`: <reason>", "<kind> has invalid
// syntax near `<near>`: (expected ...)", "<kind> is invalid: <cause>" and
// the forms without near text, positioned where the failure arose.
// Always a tslerror::PositionedError wrapping the failure.
Error FormatParseError(std::string_view kind, std::string_view text, const Error& cause);

// Up to 10 bytes of text from offset, invalid UTF-8 removed (a character cut
// by the limit disappears), white space trimmed; empty when offset is
// outside the text.
std::string NearParseError(std::string_view text, int64_t offset);

}  // namespace quarnel::tsl::grammar
