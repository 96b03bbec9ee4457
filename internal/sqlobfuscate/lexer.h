// The SQL lexer of one dialect: one pass, one token at a time, no
// allocation. Obfuscate() rewrites its tokens; the benchmark times it alone.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {

enum class TokenKind {
  kEnd,
  kSpace,
  kComment,
  kWord,         // keyword or identifier
  kQuotedIdent,  // "x", `x`, [x]
  kString,       // any string literal, prefixed and dollar-quoted ones too
  kNumber,       // with its sign where the sign belongs to the literal
  kPlaceholder,  // ?, $1, @p, @@v, :name
  kPunct,        // operators and punctuation
  kError,
};

enum class LexError { kNone, kString, kQuotedIdent, kComment };

struct Token {
  TokenKind kind{TokenKind::kEnd};
  std::string_view text{};
};

class Lexer {
 public:
  Lexer(std::string_view in, Dialect dialect);

  // The next token; kEnd at the end, kError (see error()) when the text
  // cannot be finished, and kEnd on every call after that.
  Token Next();

  LexError error() const { return error_; }
  size_t ErrorOffset() const { return error_offset_; }

 private:
  Token Make(TokenKind kind, size_t start);
  Token Fail(LexError err, size_t start);
  Token QuotedString(size_t start, size_t open, bool backslash);
  Token Delimited(size_t start, char close, TokenKind kind, LexError err, bool backslash);
  Token BlockComment(size_t start);
  Token NumberFrom(size_t start, size_t digits);
  bool DollarTag(size_t at, size_t* tag_end) const;

  std::string_view in_;
  Dialect dialect_;
  size_t pos_{0};
  bool operand_expected_{true};
  LexError error_{LexError::kNone};
  size_t error_offset_{0};
};

}  // namespace quarnel::sqlobfuscate
