/*
 * Splits SQL text into tokens that are views into the input, so the input must outlive them.
 * Next() picks a case by the byte at pos_ and the few after it; the order of its tests matters, as
 * several forms share a first byte. Each case moves pos_ past its token and returns through
 * Make(), which cuts the text and notes whether an operand may follow. Text that is never closed
 * goes through Fail(), which ends the scan.
 */
#include "internal/sqlobfuscate/lexer.h"

#include <algorithm>
#include <functional>

namespace quarnel::sqlobfuscate {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as letters, which keeps UTF-8 names whole. The cast is needed because
// char may be signed.
bool IsIdentStart(char c) { return IsAlpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IsIdentPart(char c) { return IsIdentStart(c) || IsDigit(c) || c == '$'; }
constexpr size_t kShortTag = 16;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Lexer::Lexer(std::string_view in, Dialect dialect) : in_(in), dialect_(dialect) {}

// Expects pos_ just past the token. Spaces and comments leave operand_expected_ alone, so in "a -
// -1" the second minus still follows an operator and belongs to the number, while in "a -1" or
// ")-1" the minus stands alone.
Token Lexer::Make(TokenKind kind, size_t start) {
  switch (kind) {
    case TokenKind::kSpace:
    case TokenKind::kComment: break;
    case TokenKind::kPunct: {
      const char c = in_[start];
      operand_expected_ = !(c == ')' || c == ']');
      break;
    }
    default: operand_expected_ = false;
  }
  return {kind, in_.substr(start, pos_ - start)};
}

// With pos_ at the end, every later Next() gives kEnd, while the error and its offset stay
// readable.
Token Lexer::Fail(LexError err, size_t start) {
  error_ = err;
  error_offset_ = start;
  pos_ = in_.size();
  return {TokenKind::kError, {}};
}

// The body from `body` up to the unescaped `close`: a doubled `close` stands
// for itself, and with `backslash` a backslash escapes the next byte.
Token Lexer::Delimited(size_t start, char close, TokenKind kind, LexError err, bool backslash) {
  size_t i = pos_;
  const size_t n = in_.size();
  while (i < n) {
    const char c = in_[i];
    if (c == close) {
      // Tested before closing, so 'it''s' is one string and [a]]b] one identifier.
      if (i + 1 < n && in_[i + 1] == close) {
        i += 2;
        continue;
      }
      pos_ = i + 1;
      return Make(kind, start);
    }
    // The step of two can pass the end when a backslash is the last byte; the loop then stops and
    // the text counts as unterminated.
    i += (backslash && c == '\\') ? 2 : 1;
  }
  return Fail(err, start);
}

// `start` is the first byte of the token, prefix included, and `open` its quote: for N'abc' they
// are one apart.
Token Lexer::QuotedString(size_t start, size_t open, bool backslash) {
  pos_ = open + 1;
  return Delimited(start, '\'', TokenKind::kString, LexError::kString, backslash);
}

Token Lexer::BlockComment(size_t start) {
  const bool nests = dialect_ == Dialect::kPostgreSQL || dialect_ == Dialect::kMSSQL;
  size_t depth = 1;
  size_t i = start + 2;
  const size_t n = in_.size();
  while (i + 1 < n) {
    if (in_[i] == '*' && in_[i + 1] == '/') {
      i += 2;
      if (--depth == 0) {
        pos_ = i;
        return Make(TokenKind::kComment, start);
      }
    } else if (nests && in_[i] == '/' && in_[i + 1] == '*') {
      ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return Fail(LexError::kComment, start);
}

// `digits` is where the number proper begins, past a sign if there is one; it may be at the point,
// as in ".5".
Token Lexer::NumberFrom(size_t start, size_t digits) {
  const size_t n = in_.size();
  size_t i = digits;
  // Needs a hex digit after the x: "0xg" gives the number 0 and then the word xg.
  if (in_[i] == '0' && i + 2 < n && (in_[i + 1] == 'x' || in_[i + 1] == 'X') && IsHexDigit(in_[i + 2])) {
    i += 2;
    while (i < n && IsHexDigit(in_[i])) ++i;
    pos_ = i;
    return Make(TokenKind::kNumber, start);
  }
  while (i < n && IsDigit(in_[i])) ++i;
  if (i < n && in_[i] == '.') {
    ++i;
    while (i < n && IsDigit(in_[i])) ++i;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    // Looks ahead with `j` and moves `i` only once a digit is found, so "1e+5" is one number but
    // "1em" is 1 and the word em.
    size_t j = i + 1;
    if (j < n && (in_[j] == '+' || in_[j] == '-')) ++j;
    if (j < n && IsDigit(in_[j])) {
      i = j;
      while (i < n && IsDigit(in_[i])) ++i;
    }
  }
  pos_ = i;
  return Make(TokenKind::kNumber, start);
}

// Whether a dollar-quote tag ($$ or $name$) starts at `at`; `tag_end` is
// then just past its closing dollar.
bool Lexer::DollarTag(size_t at, size_t* tag_end) const {
  size_t i = at + 1;
  const size_t n = in_.size();
  // IsIdentPart() accepts a dollar too, so the loop has to stop at it explicitly to find the end
  // of the tag.
  if (i < n && IsIdentStart(in_[i])) {
    while (i < n && IsIdentPart(in_[i]) && in_[i] != '$') ++i;
  }
  if (i < n && in_[i] == '$') {
    *tag_end = i + 1;
    return true;
  }
  return false;
}

Token Lexer::Next() {
  const size_t n = in_.size();
  if (pos_ >= n) return {TokenKind::kEnd, {}};
  const size_t start = pos_;
  const char c = in_[pos_];
  const char next = pos_ + 1 < n ? in_[pos_ + 1] : '\0';
  const bool mysql = dialect_ == Dialect::kMySQL;
  const bool pg = dialect_ == Dialect::kPostgreSQL;
  const bool mssql = dialect_ == Dialect::kMSSQL;
  const bool generic = dialect_ == Dialect::kGeneric;
  // Backslash escapes in plain '...' strings.
  const bool backslash = mysql || generic;

  if (IsSpace(c)) {
    while (pos_ < n && IsSpace(in_[pos_])) ++pos_;
    return Make(TokenKind::kSpace, start);
  }
  // MySQL needs a blank or control character after the dashes, so "5--1" there is 5, a minus and
  // -1. The cast keeps bytes from 0x80 up from comparing as negative.
  const bool dash_comment = c == '-' && next == '-' &&
                            (!mysql || (pos_ + 2 < n && static_cast<unsigned char>(in_[pos_ + 2]) <= ' '));
  if (dash_comment || (c == '#' && mysql)) {
    const size_t eol = in_.find('\n', pos_);
    pos_ = eol == std::string_view::npos ? n : eol;
    return Make(TokenKind::kComment, start);
  }
  if (c == '/' && next == '*') return BlockComment(start);
  if (c == '\'') return QuotedString(start, start, backslash);
  if (c == '"') {
    ++pos_;
    if (mysql) return Delimited(start, '"', TokenKind::kString, LexError::kString, true);
    return Delimited(start, '"', TokenKind::kQuotedIdent, LexError::kQuotedIdent, false);
  }
  if (c == '`' && (mysql || generic)) {
    ++pos_;
    return Delimited(start, '`', TokenKind::kQuotedIdent, LexError::kQuotedIdent, false);
  }
  if (c == '[' && mssql) {
    ++pos_;
    return Delimited(start, ']', TokenKind::kQuotedIdent, LexError::kQuotedIdent, false);
  }
  if (IsDigit(c)) return NumberFrom(start, start);
  // After a name the point is a separator: "t.1" gives t, a point and 1.
  if (c == '.' && IsDigit(next) && (start == 0 || !IsIdentPart(in_[start - 1]))) return NumberFrom(start, start);
  if ((c == '-' || c == '+') && operand_expected_ &&
      (IsDigit(next) || (next == '.' && pos_ + 2 < n && IsDigit(in_[pos_ + 2])))) {
    return NumberFrom(start, start + 1);
  }
  if (c == '?') {
    ++pos_;
    return Make(TokenKind::kPlaceholder, start);
  }
  if (c == '$' && (pg || generic)) {
    // Digits come first, so "$1" is a placeholder before a dollar quote is considered.
    if (IsDigit(next)) {
      ++pos_;
      while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
      return Make(TokenKind::kPlaceholder, start);
    }
    size_t body = 0;
    if (DollarTag(start, &body)) {
      // A short tag is searched for directly (at most its length in
      // comparisons per byte); a long one with a searcher that stays linear.
      const std::string_view tag = in_.substr(start, body - start);
      size_t end = std::string_view::npos;
      if (tag.size() <= kShortTag) {
        end = in_.find(tag, body);
      } else {
        const auto rest = in_.begin() + static_cast<std::ptrdiff_t>(body);
        const auto found = std::search(rest, in_.end(), std::boyer_moore_searcher(tag.begin(), tag.end()));
        if (found != in_.end()) end = static_cast<size_t>(found - in_.begin());
      }
      if (end == std::string_view::npos) return Fail(LexError::kString, start);
      // Only the same tag closes the string, so "$a$ x $b$ y $a$" is one token.
      pos_ = end + tag.size();
      return Make(TokenKind::kString, start);
    }
  }
  if (c == '@' && !pg) {
    size_t i = pos_ + 1;
    if (i < n && in_[i] == '@') ++i;
    if (i < n && IsIdentPart(in_[i])) {
      while (i < n && IsIdentPart(in_[i])) ++i;
      pos_ = i;
      return Make(TokenKind::kPlaceholder, start);
    }
  }
  if (c == ':') {
    // Taken as one token, or the cast in "x::int" would be read as the placeholder ":int".
    if (next == ':') {
      pos_ += 2;
      return Make(TokenKind::kPunct, start);
    }
    if (IsIdentPart(next)) {
      ++pos_;
      while (pos_ < n && IsIdentPart(in_[pos_])) ++pos_;
      return Make(TokenKind::kPlaceholder, start);
    }
  }
  if (c == '#' && mssql) {
    while (pos_ < n && in_[pos_] == '#') ++pos_;
    while (pos_ < n && IsIdentPart(in_[pos_])) ++pos_;
    return Make(TokenKind::kWord, start);
  }
  if (IsIdentStart(c)) {
    // Clearing this bit maps lower-case letters to upper case, so a prefix matches in either case.
    const char up = static_cast<char>(c & ~0x20);
    if (next == '\'') {
      if (up == 'N' || up == 'X' || up == 'B') return QuotedString(start, start + 1, backslash);
      // Backslashes escape here even in PostgreSQL, where they do not in a plain string.
      if (up == 'E' && (pg || generic)) return QuotedString(start, start + 1, true);
    }
    if (up == 'U' && next == '&' && pos_ + 2 < n && in_[pos_ + 2] == '\'' && (pg || generic)) {
      return QuotedString(start, start + 2, backslash);
    }
    while (pos_ < n && IsIdentPart(in_[pos_])) ++pos_;
    return Make(TokenKind::kWord, start);
  }
  // Anything else is one byte long, so "<=" comes out as two tokens.
  ++pos_;
  return Make(TokenKind::kPunct, start);
}

}  // namespace quarnel::sqlobfuscate
