// The lexer, string unquoting and the near text of syntax errors.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"
#include "tsl/grammar_parser.h"

namespace quarnel::tsl::grammar {
namespace {

// Splits a text into tokens, decodes string literals and cuts the excerpts shown in error
// messages. Lex repeats one step until the text is used up: MatchRule picks a token type and a
// length for what is left, and Advance moves the position over that match. White space moves the
// position but yields no token, and a string literal's value is replaced by what Unquote makes of
// it. The first failure ends the split, and an error is returned in place of the tokens. Columns,
// samples and near texts all step through characters with DecodeRune, so they agree that a bad
// byte counts as one.
constexpr uint32_t kReplacementChar = 0xFFFD;

struct Rune {
  uint32_t cp;
  size_t size;
  bool valid;
};

// Decodes the UTF-8 sequence at s[i]; an invalid or cut sequence is one
// byte long and not valid (overlong forms, surrogates and values above
// U+10FFFF are invalid).
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong
  // forms, so the two-byte range begins at 0xC2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (i + n > s.size()) return {kReplacementChar, 1, false};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms of three or four bytes are caught by min: E0 80 80 gives 0, below 0x800. The
  // size is 1 and not n, so the caller resumes at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1, false};
  return {cp, n, true};
}

// Characters in s, an invalid byte counting as one.
int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

// Moves pos over piece: offset by bytes, line by newlines; the column grows
// by the piece's characters, or after a newline counts the characters from
// the last newline (included).
void Advance(LexerPosition& pos, std::string_view piece) {
  pos.offset += static_cast<int64_t>(piece.size());
  size_t last_nl = piece.rfind('\n');
  if (last_nl == std::string_view::npos) {
    pos.column += RuneCount(piece);
    return;
  }
  for (char c : piece) {
    if (c == '\n') ++pos.line;
  }
  // Counting the newline itself makes the column start at 1: after "\n  " the count is 3, the
  // column of the next character. String literals may span lines too, so this is not only for
  // white space.
  pos.column = RuneCount(piece.substr(last_nl));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsWord(char c) { return IsDigit(c) || IsUpper(c) || IsLower(c) || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

size_t Digits(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  return j - i;
}

// A whole word at the start of s: \b(word)\b.
size_t Keyword(std::string_view s, std::string_view word) {
  // The character after the word is checked so that "nilable" is not cut into nil and "able"; it
  // falls through to the Lowercase rule instead.
  if (s.substr(0, word.size()) != word) return 0;
  if (s.size() > word.size() && IsWord(s[word.size()])) return 0;
  return word.size();
}

size_t MatchFloat(std::string_view s) {
  size_t n = 0;
  size_t int_digits = Digits(s, 0);
  // The dot is required: "1." and ".5" are floats, but "1e5" is not and lexes as Int "1" followed
  // by Lowercase "e5".
  if (int_digits > 0 && int_digits < s.size() && s[int_digits] == '.') {
    n = int_digits + 1 + Digits(s, int_digits + 1);
  } else if (int_digits < s.size() && s[int_digits] == '.' && Digits(s, int_digits + 1) > 0) {
    n = int_digits + 1 + Digits(s, int_digits + 1);
  } else {
    return 0;
  }
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t j = n + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp = Digits(s, j);
    // An exponent without digits is left out of the match: "1.5e+" gives the float "1.5", and
    // lexing goes on at the "e".
    if (exp > 0) n = j + exp;
  }
  return n;
}

size_t MatchString(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      // `\\.`: any character but a newline after the backslash.
      if (i + 1 >= s.size() || s[i + 1] == '\n') return 0;
      // Skipping both characters keeps an escaped quote from ending the literal. Whether the
      // escape is a known one is left to Unquote.
      i += 2;
    } else {
      ++i;
    }
  }
  return 0;
}

// Returns the index where the run ends, not its length, unlike Digits. MatchRule can use it as a
// length because its tokens start at index 0.
template <typename Pred>
size_t Run(std::string_view s, size_t from, Pred pred) {
  size_t j = from;
  while (j < s.size() && pred(s[j])) ++j;
  return j;
}

// The first rule that matches at the start of s, and the length it matched;
// Eof when none does.
std::pair<TokenType, size_t> MatchRule(std::string_view s) {
  char c = s[0];
  // Must come before the number rules, or "0xAB" would split into Int "0" and Lowercase "xAB". An
  // odd number of digits is accepted here.
  if (s.size() > 2 && c == '0' && s[1] == 'x' && IsHex(s[2])) return {TokenType::Bytes, Run(s, 2, IsHex)};
  if (size_t n = MatchFloat(s)) return {TokenType::Float, n};
  if (IsDigit(c)) return {TokenType::Int, Digits(s, 0)};
  if (size_t n = MatchString(s)) return {TokenType::String, n};
  if (size_t n = Keyword(s, "nil")) return {TokenType::Nil, n};
  if (size_t n = Keyword(s, "not")) return {TokenType::OpNot, n};
  if (size_t n = Keyword(s, "or")) return {TokenType::OpOr, n};
  if (size_t n = Keyword(s, "and")) return {TokenType::OpAnd, n};
  // Two-character operators go first, otherwise ">=" would split into ">" and "=", and "=>" would
  // start with an Equal. At the end of the text this view holds one character and matches none of
  // them.
  std::string_view two = s.substr(0, 2);
  if (two == "==" || two == "!=" || two == ">=" || two == "<=") return {TokenType::OpComparison, 2};
  if (c == '>' || c == '<') return {TokenType::OpComparison, 1};
  if (two == "=>") return {TokenType::LambdaArrow, 2};
  if (c == '+' || c == '-') return {TokenType::OpAddSub, 1};
  if (c == '/' || c == '*') return {TokenType::OpMultDiv, 1};
  if (size_t n = Keyword(s, "true")) return {TokenType::Boolean, n};
  if (size_t n = Keyword(s, "false")) return {TokenType::Boolean, n};
  switch (c) {
    case '=': return {TokenType::Equal, 1};
    case '(': return {TokenType::LParen, 1};
    case ')': return {TokenType::RParen, 1};
    case '{': return {TokenType::LBrace, 1};
    case '}': return {TokenType::RBrace, 1};
    case ':': return {TokenType::Colon, 1};
    case ',':
    case '.':
    case '[':
    case ']': return {TokenType::Punct, 1};
    default: break;
  }
  // The run stops at a change of case, so a mixed name spans several tokens, and its tail goes
  // through the keyword rules: "Xor" gives Uppercase "X" and OpOr "or".
  if (IsUpper(c)) return {TokenType::Uppercase, Run(s, 1, [](char x) { return IsUpper(x) || IsDigit(x) || x == '_'; })};
  if (IsLower(c)) return {TokenType::Lowercase, Run(s, 1, [](char x) { return IsLower(x) || IsDigit(x) || x == '_'; })};
  if (IsSpace(c)) return {TokenType::Whitespace, Run(s, 1, IsSpace)};
  if (size_t n = Keyword(s, "_")) return {TokenType::Underscore, n};
  // The length 0 is the sign of failure that Lex tests; the type is not used then. "_x" ends here,
  // since an underscore matches only when it stands alone.
  return {TokenType::Eof, 0};
}

// The first 16 characters of rest, followed by "..." when it is longer.
std::string Sample(std::string_view rest) {
  size_t i = 0;
  // Counts characters, not bytes, so a valid multi-byte character is not cut in half.
  for (int n = 0; n < 16 && i < rest.size(); ++n) i += DecodeRune(rest, i).size;
  std::string out(rest.substr(0, i));
  if (i < rest.size()) out += "...";
  return out;
}

// Expects a character that IsHex accepts; anything else would give a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

Result<std::string> Unquote(std::string_view literal) {
  static const Error kInvalidSyntax = Error::Sentinel("invalid syntax");
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return kInvalidSyntax;
  std::string_view s = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return kInvalidSyntax;
    if (c != '\\') {
      // A byte that is not valid UTF-8 comes back as U+FFFD, so the output is valid here and may
      // be longer than the literal.
      Rune r = DecodeRune(s, i);
      AppendUtf8(out, r.cp);
      i += r.size;
      continue;
    }
    if (i + 1 >= s.size()) return kInvalidSyntax;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits, the first already in e. "\101" goes 1, 8, 65 and
      // gives "A"; "\400" comes to 256 and is refused below.
      if (i + 2 > s.size()) return kInvalidSyntax;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return kInvalidSyntax;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return kInvalidSyntax;
      // The value is a code point, not a raw byte: "\351" is 233 and adds the two bytes C3 A9. The
      // same goes for "\x" escapes.
      AppendUtf8(out, v);
      i += 2;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size()) return kInvalidSyntax;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (!IsHex(s[i + k])) return kInvalidSyntax;
      v = v * 16 + static_cast<uint32_t>(HexValue(s[i + k]));
    }
    if (e != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) return kInvalidSyntax;
    AppendUtf8(out, v);
    i += digits;
  }
  return out;
}

Result<std::vector<Token>> Lex(std::string_view text) {
  std::vector<Token> tokens;
  LexerPosition pos{.filename = "", .offset = 0, .line = 1, .column = 1};
  while (static_cast<size_t>(pos.offset) < text.size()) {
    std::string_view rest = text.substr(static_cast<size_t>(pos.offset));
    auto [type, n] = MatchRule(rest);
    if (n == 0) {
      return Error::Make<GrammarError>(fmt::format("lexer: invalid input text {}", Quote(Sample(rest))), pos);
    }
    std::string_view matched = rest.substr(0, n);
    if (type != TokenType::Whitespace) {
      // raw_size is the length in the source, which a string's value no longer tells: the literal
      // "a\n" takes five bytes in the text but holds two.
      Token tok{.type = type, .value = std::string(matched), .pos = pos, .raw_size = n};
      if (type == TokenType::String) {
        Result<std::string> unquoted = Unquote(matched);
        if (!unquoted.ok()) {
          return Error::Make<GrammarError>(
              fmt::format("invalid quoted string {}: {}", Quote(matched), unquoted.error().Message()), pos);
        }
        tok.value = std::move(unquoted).value();
      }
      tokens.push_back(std::move(tok));
    }
    // Advances by the source text and not by the token's value, or positions after a string with
    // escapes would be off.
    Advance(pos, matched);
  }
  tokens.push_back(Token{.type = TokenType::Eof, .value = "", .pos = pos, .raw_size = 0});
  return tokens;
}

std::string NearParseError(std::string_view text, int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= text.size()) return "";
  std::string_view window = text.substr(static_cast<size_t>(offset), 10);
  std::string valid;
  for (size_t i = 0; i < window.size();) {
    Rune r = DecodeRune(window, i);
    // The ten-byte window may cut its last character; those leftover bytes decode as invalid and
    // are dropped, like bad bytes elsewhere in it.
    if (r.valid) valid.append(window.substr(i, r.size));
    i += r.size;
  }
  // Trim Unicode white space at both ends.
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < valid.size();) {
    Rune r = DecodeRune(valid, i);
    if (!IsUnicodeSpace(r.cp)) {
      // begin is set once and end moves with each visible character, so inner spaces survive. If
      // all is white space both stay 0 and the result is empty, which makes the messages omit
      // "near".
      if (!seen) begin = i;
      seen = true;
      end = i + r.size;
    }
    i += r.size;
  }
  std::string_view v = std::string_view(valid).substr(begin, end - begin);
  return std::string(v);
}

std::string_view TokenTypeName(TokenType t) {
  // Indexed by the enum's value, so the names must stand in the order in which TokenType declares
  // its members; a new type needs its name at the matching place.
  static constexpr std::string_view kNames[] = {"Bytes",     "Float",     "Int",        "String",       "Nil",
                                                "OpNot",     "OpOr",      "OpAnd",      "OpComparison", "LambdaArrow",
                                                "OpAddSub",  "OpMultDiv", "Boolean",    "Equal",        "LParen",
                                                "RParen",    "LBrace",    "RBrace",     "Colon",        "Punct",
                                                "Uppercase", "Lowercase", "whitespace", "Underscore",   "EOF"};
  return kNames[static_cast<size_t>(t)];
}

}  // namespace quarnel::tsl::grammar
