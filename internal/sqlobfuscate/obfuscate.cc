#include <array>
#include <cstdint>
#include <utility>

#include "internal/sqlobfuscate/lexer.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

bool EqualsUpper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upper[i]) return false;
  }
  return true;
}

// The code points of the general category Cf (Unicode 15), as closed ranges.
constexpr std::array<std::pair<uint32_t, uint32_t>, 21> kFormatChars{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool IsFormatChar(uint32_t cp) {
  for (const auto& [lo, hi] : kFormatChars) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// The length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

Error LexFailure(const Lexer& lx) {
  switch (lx.error()) {
    case LexError::kQuotedIdent: return Errorf("unterminated quoted identifier at offset {}", lx.ErrorOffset());
    case LexError::kComment: return Errorf("unterminated comment at offset {}", lx.ErrorOffset());
    default: return Errorf("unterminated string literal at offset {}", lx.ErrorOffset());
  }
}

bool IsStatementKeyword(std::string_view word) {
  if (word.size() < 5 || word.size() > 7) return false;
  for (std::string_view k : {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "MERGE"}) {
    if (EqualsUpper(word, k)) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Comments are free text: a user name, a password after "--", the
// key='value' pairs that tracing libraries append (a trace id that changes
// on every request), so nothing of a comment's text is written, in either
// mode. Outside the normalising mode a comment is written empty, as the
// markers alone ("/**/", "--", MySQL's "#" and "-- " with the space or
// control character that makes it one), so the text around it reads as
// before: no two tokens join, no "--" left before a space opens a comment in
// MySQL, and every commented variant of a statement gives one text.
std::string_view EmptyComment(std::string_view comment, Dialect dialect) {
  if (comment[0] == '#') return "#";
  if (comment[0] == '/') return "/**/";
  return comment.substr(0, dialect == Dialect::kMySQL ? 3 : 2);
}

// The length of the opening of a comment whose text the server reads as
// part of the statement, 0 for any other comment: "/*+" of an optimizer hint
// (MySQL, PostgreSQL's hint extension, generic) where a server reads one, at
// the start of the text or just after the statement's keyword; MySQL's "/*!"
// with its version digits, text the server runs. Such text is kept with its
// literals replaced like the statement's own, since the plan depends on it;
// it names tables, indexes and settings, which the statement names anyway.
size_t KeptCommentOpening(std::string_view comment, Dialect dialect, bool hint_place) {
  if (comment.size() < 5 || comment[0] != '/') return 0;
  if (comment[2] == '+' && hint_place && dialect != Dialect::kMSSQL) return 3;
  if (comment[2] != '!' || dialect != Dialect::kMySQL) return 0;
  size_t i = 3;
  while (i < 9 && i + 2 < comment.size() && comment[i] >= '0' && comment[i] <= '9') ++i;
  return i;
}

Result<std::string> Rewrite(std::string_view sql, const Options& opts, bool read_hints);

// A kept comment (see KeptCommentOpening) with its text rewritten as a
// statement of the dialect in the same mode (the comments inside it written
// empty or dropped, no hint read inside it); "" when its text cannot be
// read, or the result would not read back as one comment: the caller then
// treats it as any other comment.
std::string RewriteKeptComment(std::string_view comment, size_t opening, const Options& opts) {
  const std::string_view body = comment.substr(opening, comment.size() - opening - 2);
  Result<std::string> inner = Rewrite(body, opts, false);
  if (!inner.ok()) return {};
  const bool normalize = opts.mode == Mode::kObfuscateAndNormalize;
  std::string out(comment.substr(0, opening));
  // Normalised, the white space at either end of the text stays one space.
  if (normalize && !body.empty() && IsBlank(body.front())) out.push_back(' ');
  out += *inner;
  const bool ends_in_dashes = opts.dialect == Dialect::kMySQL && out.ends_with("--");
  if (normalize && !body.empty() && IsBlank(body.back()) && out.back() != ' ' && !ends_in_dashes) out.push_back(' ');
  out += "*/";
  Lexer lx(out, opts.dialect);
  const Token t = lx.Next();
  if (t.kind != TokenKind::kComment || t.text.size() != out.size()) return {};
  return out;
}

}  // namespace

Result<Dialect> ParseDialect(std::string_view name) {
  if (name.empty() || name == "generic") return Dialect::kGeneric;
  if (name == "postgresql") return Dialect::kPostgreSQL;
  if (name == "mysql") return Dialect::kMySQL;
  if (name == "mssql") return Dialect::kMSSQL;
  return Errorf("unknown SQL dialect {}", Quote(name));
}

std::string RemoveFormatChars(std::string_view text) {
  // Byte by byte: a character is removed once its last byte is written, so
  // bytes that are not UTF-8 cannot join around a removed character into a
  // new one.
  std::string out(text);
  size_t n = 0;  // out[0, n) is the result so far
  for (const char c : text) {
    out[n++] = c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) continue;
    const std::string_view done(out.data(), n);
    for (size_t len = 2; len <= 4 && len <= n; ++len) {
      uint32_t cp = 0;
      if (DecodeUtf8(done, n - len, &cp) == len) {
        if (IsFormatChar(cp)) n -= len;
        break;
      }
    }
  }
  out.erase(n);
  return out;
}

Result<std::string> Obfuscate(std::string_view sql, const Options& opts) {
  if (!opts.remove_format_chars) return Rewrite(sql, opts, true);
  return Rewrite(RemoveFormatChars(sql), opts, true);
}

namespace {

// One level deep at most: the text of a kept comment is rewritten with
// `read_hints` off.
Result<std::string> Rewrite(std::string_view sql, const Options& opts, bool read_hints) {
  const bool normalize = opts.mode == Mode::kObfuscateAndNormalize;
  Lexer lx(sql, opts.dialect);
  std::string out;
  out.reserve(sql.size());
  bool pending_space = false;
  size_t copied = 0;  // the input up to here is in `out` (not normalising)
  // Normalising: input written unchanged, appended at once when something
  // else is written.
  size_t run_start = 0;
  size_t run_end = 0;
  auto flush = [&] {
    out.append(sql.substr(run_start, run_end - run_start));
    run_start = run_end = 0;
  };
  bool after_is_or_not = false;
  bool hint_place = true;  // at the start, or just after a statement's keyword
  std::string kept;        // a kept comment as written
  // The list being watched for collapsing: the output length just after
  // its "(", how many "?" it holds, and whether a "?" comes next.
  constexpr size_t kNoList = std::string::npos;
  size_t list_open = kNoList;
  size_t list_marks = 0;
  bool mark_expected = false;
  auto space_before = [&](size_t at) {
    if (!pending_space) return;
    pending_space = false;
    // In MySQL "-- " opens a comment: a space written after two minus
    // signs that were not one would make the rest of the output one.
    if (opts.dialect == Dialect::kMySQL) flush();
    const bool opens_comment = opts.dialect == Dialect::kMySQL && out.ends_with("--");
    if ((out.empty() && run_end == run_start) || opens_comment) return;
    if (run_end + 1 == at && run_end > run_start && sql[run_end] == ' ') {
      run_end = at;
    } else {
      flush();
      out.push_back(' ');
    }
  };
  for (;;) {
    const Token t = lx.Next();
    if (t.kind == TokenKind::kEnd) break;
    if (t.kind == TokenKind::kError) return LexFailure(lx);
    const auto at = static_cast<size_t>(t.text.data() - sql.data());
    if (t.kind == TokenKind::kSpace) {
      pending_space = normalize;
      continue;
    }
    if (t.kind == TokenKind::kComment) {
      const size_t opening = read_hints ? KeptCommentOpening(t.text, opts.dialect, hint_place) : 0;
      kept.clear();
      if (opening > 0) kept = RewriteKeptComment(t.text, opening, opts);
      if (kept.empty()) {
        if (normalize) {
          pending_space = true;
        } else {
          out.append(sql.substr(copied, at - copied));
          out.append(EmptyComment(t.text, opts.dialect));
          copied = at + t.text.size();
        }
        continue;
      }
      hint_place = false;
      if (normalize) {
        space_before(at);
        flush();
        out.append(kept);
        list_open = kNoList;
      } else {
        out.append(sql.substr(copied, at - copied));
        out.append(kept);
        copied = at + t.text.size();
      }
      continue;
    }
    if (read_hints) hint_place = t.kind == TokenKind::kWord && IsStatementKeyword(t.text);
    std::string_view text = t.text;
    bool mark = false;
    switch (t.kind) {
      case TokenKind::kString:
      case TokenKind::kNumber: mark = true; break;
      case TokenKind::kPlaceholder: mark = text == "?"; break;
      case TokenKind::kWord:
        if (!opts.keep_null && !after_is_or_not && EqualsUpper(text, "NULL")) mark = true;
        if (!opts.keep_booleans && (EqualsUpper(text, "TRUE") || EqualsUpper(text, "FALSE"))) mark = true;
        break;
      default: break;
    }
    if (mark) text = "?";
    after_is_or_not = t.kind == TokenKind::kWord && (EqualsUpper(t.text, "IS") || EqualsUpper(t.text, "NOT"));
    if (!normalize) {
      // Unchanged text is copied in runs, up to each replaced token.
      if (mark) {
        out.append(sql.substr(copied, at - copied));
        out.push_back('?');
        copied = at + t.text.size();
      }
      continue;
    }
    space_before(at);
    const bool punct = t.kind == TokenKind::kPunct;
    if (punct && text == "(") {
      flush();
      out.push_back('(');
      list_open = out.size();
      list_marks = 0;
      mark_expected = true;
      continue;
    }
    if (list_open != kNoList) {
      if (mark && mark_expected) {
        ++list_marks;
        mark_expected = false;
      } else if (punct && text == "," && !mark_expected) {
        mark_expected = true;
      } else if (punct && text == ")" && !mark_expected && list_marks >= 2) {
        flush();
        out.resize(list_open);
        out.append("?)");
        list_open = kNoList;
        continue;
      } else {
        list_open = kNoList;
      }
    }
    if (mark) {
      flush();
      out.push_back('?');
    } else if (run_end == at && run_end > run_start) {
      run_end = at + text.size();
    } else {
      flush();
      run_start = at;
      run_end = at + text.size();
    }
  }
  if (normalize) {
    flush();
  } else {
    out.append(sql.substr(copied));
  }
  return out;
}

}  // namespace
}  // namespace quarnel::sqlobfuscate
