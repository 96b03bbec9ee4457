/*
 * Translates a glob into an RE2 expression and matches whole texts against it. Compile has ToRegex
 * scan the pattern once from left to right, passes the result through Sanitize, and hands out a
 * Glob only when RE2 accepts it. Match applies the same Sanitize to its text; the two sides must
 * go on sharing that step, or ill-formed bytes in a pattern would no longer match those in a text.
 * Failures travel as non-empty strings, with the output pointer left untouched.
 */
#include "internal/glob/glob.h"

#include <re2/re2.h>

#include "internal/regexopts/regexopts.h"

namespace quarnel::glob {
namespace {

void AppendLiteral(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  // Letters and digits must not get a backslash, since RE2 gives many such escapes a meaning ("\d"
  // is a class). Other ASCII characters are escaped without asking whether they are special: "a.b"
  // becomes "a\.b".
  if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80 || u == '_') {
    out.push_back(c);
  } else if (u == 0) {
    out += "\\x00";
  } else {
    out.push_back('\\');
    out.push_back(c);
  }
}

// A literal inside a character class.
void AppendClassChar(std::string& out, std::string_view ch) {
  if (ch.size() == 1) {
    const char c = ch[0];
    // Unescaped, these could end the class, open a named class, negate it or form a range.
    // Multi-byte characters have no such meaning and are appended whole.
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') {
      out.push_back('\\');
      out.push_back(c);
      return;
    }
    if (c == 0) {
      out += "\\x00";
      return;
    }
  }
  out.append(ch);
}

// The length of the UTF-8 sequence that begins with c (1 for a stray byte).
size_t CharLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte proposes a length, and the checks below cut it to 1 when the text ends early or
  // a continuation byte is missing, so a scan always advances. This is looser than ValidLen: ed a7
  // af counts as one character of 3 here and is broken up later by Sanitize. The index must lie
  // inside the text.
  size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (c >= 0x80 && c < 0xc0) n = 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// The code point of the character at s[i, i+n), for range checks.
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  // The shift drops the length marker from the lead byte. For c3 a9, n is 2 and the mask 0x1f,
  // leaving 3; then 3 << 6 | 0x29 gives 0xe9.
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none.
size_t ValidLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    // The bound is tested before the byte is read, so a sequence cut off at the end of the text is
    // refused without reading past it.
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  // The limits sit on the second byte: a0 and up after e0, and 90 and up after f0, exclude
  // overlong forms; at most 9f after ed excludes surrogates; at most 8f after f4 keeps to
  // U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The text with each byte that begins no well-formed sequence replaced by
// U+FFFD, so that it is one character to the automaton; empty when the
// text is well-formed already.
bool Sanitize(std::string_view text, std::string& out) {
  // Looks for the first bad byte without copying, so well-formed text costs no allocation and the
  // caller uses its own.
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = ValidLen(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return false;
  out.assign(text.substr(0, i));
  while (i < text.size()) {
    const size_t n = ValidLen(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances by one byte, so ed a7 af turns into three replacement characters.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return true;
}

}  // namespace

std::string ToRegex(std::string_view p, std::string& err) {
  std::string out;
  // A comma separates alternatives only while this is above zero: "x{a,b}" gives "x(?:a|b)",
  // whereas "a,b" keeps its comma.
  int depth = 0;  // open braces
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '*':
        while (i < p.size() && p[i] == '*') ++i;
        // A whole run of stars yields a single group; the s flag lets the dot take newlines.
        out += "(?s:.*)";
        continue;
      case '?':
        out += "(?s:.)";
        ++i;
        continue;
      case '\\':
        if (i + 1 >= p.size()) {
          err = "trailing backslash";
          return {};
        } else {
          // The escape covers the whole character, so a multi-byte one is not split after its
          // first byte.
          const size_t n = CharLen(p, i + 1);
          if (n == 1) {
            AppendLiteral(out, p[i + 1]);
          } else {
            out.append(p.substr(i + 1, n));
          }
          i += 1 + n;
        }
        continue;
      case '{':
        ++depth;
        out += "(?:";
        ++i;
        continue;
      case '}':
        if (depth == 0) {
          err = "unexpected closing brace";
          return {};
        }
        --depth;
        out += ")";
        ++i;
        continue;
      case ',':
        out += depth > 0 ? "|" : ",";
        ++i;
        continue;
      case '[': {
        // A second cursor reads the class; i moves on only once the class has been closed and
        // checked.
        size_t j = i + 1;
        bool negated = false;
        if (j < p.size() && p[j] == '!') {
          negated = true;
          ++j;
        }
        std::string cls = negated ? "[^" : "[";
        bool any = false;
        bool closed = false;
        while (j < p.size()) {
          // A ']' closes the class even in first place, so "[]]" is an empty class; a literal one
          // is written "\]".
          if (p[j] == ']') {
            closed = true;
            ++j;
            break;
          }
          size_t start = j;
          if (p[j] == '\\') {
            if (j + 1 >= p.size()) break;
            start = j + 1;
          }
          const size_t n = CharLen(p, start);
          std::string_view lo = p.substr(start, n);
          j = start + n;
          // A '-' just before ']' is a plain member: "[a-]" holds 'a' and '-', while "[a-z]" is a
          // range.
          if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            size_t hs = j + 1;
            if (p[hs] == '\\') {
              if (hs + 1 >= p.size()) break;
              ++hs;
            }
            const size_t hn = CharLen(p, hs);
            std::string_view hi = p.substr(hs, hn);
            // Ends are compared as code points, not bytes: "[z-a]" fails because 97 is below 122.
            if (CodePoint(p, hs, hn) < CodePoint(p, start, n)) {
              err = "invalid range";
              return {};
            }
            AppendClassChar(cls, lo);
            cls.push_back('-');
            AppendClassChar(cls, hi);
            j = hs + hn;
          } else {
            AppendClassChar(cls, lo);
          }
          any = true;
        }
        // Tested before emptiness, so "[" is reported as unterminated.
        if (!closed) {
          err = "unterminated character class";
          return {};
        }
        if (!any) {
          err = "empty character class";
          return {};
        }
        out += cls + "]";
        i = j;
        continue;
      }
      default: {
        const size_t n = CharLen(p, i);
        if (n == 1) {
          AppendLiteral(out, c);
        } else {
          out.append(p.substr(i, n));
        }
        i += n;
        continue;
      }
    }
  }
  if (depth > 0) {
    err = "unterminated alternatives";
    return {};
  }
  return out;
}

Glob::Glob(std::string pattern, std::unique_ptr<re2::RE2> re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
// Defined here, where RE2 is a complete type; the header only declares it, which is not enough to
// destroy the unique_ptr.
Glob::~Glob() = default;

std::string Glob::Compile(std::string_view pattern, std::unique_ptr<Glob>& out) {
  std::string err;
  std::string re = ToRegex(pattern, err);
  // An empty glob also translates to an empty expression, so failure is read from err and not from
  // the result.
  if (!err.empty()) return err;
  // Bytes of the pattern that begin no well-formed UTF-8 sequence become
  // U+FFFD, as they do in the texts matched: a pattern naming such a byte
  // then matches the text that holds it.
  if (std::string clean; Sanitize(re, clean)) re = std::move(clean);
  RE2::Options opts = regexopts::Defined();
  opts.set_dot_nl(true);
  auto compiled = std::make_unique<re2::RE2>(re, opts);
  if (!compiled->ok()) {
    return compiled->error_code() == RE2::ErrorPatternTooLarge ? "glob too complex" : compiled->error();
  }
  // The constructor is private, so make_unique could not call it.
  out.reset(new Glob(std::string(pattern), std::move(compiled)));
  return {};
}

bool Glob::Match(std::string_view text) const {
  std::string clean;
  // FullMatch anchors both ends: the glob "a" does not match "ab".
  if (Sanitize(text, clean)) return RE2::FullMatch(clean, *re_);
  return RE2::FullMatch(text, *re_);
}

}  // namespace quarnel::glob
