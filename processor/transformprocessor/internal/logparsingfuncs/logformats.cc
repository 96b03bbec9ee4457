/*
 * Turns a log line, or for ELF a whole document, into a new map whose keys carry the format's
 * prefix. ParseCEF and ParseLEEF find their marker, cut the header at pipes and pass the remaining
 * text to a helper that fills a nested map of key=value pairs. ParseCLF runs a matcher over the
 * whole line before it stores anything, while ParseELF walks line by line and reads each data line
 * by the latest #Fields list. Pieces are mostly views into the input and become new strings where
 * escapes or quotes must be resolved. An error return drops the map built so far.
 */
#include "processor/transformprocessor/internal/logparsingfuncs/logformats.h"

#include <string>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/hex.h"
#include "internal/base/log.h"

namespace quarnel::transformprocessor::logparsingfuncs {
namespace {

// ---- CEF ----

constexpr size_t kCefHeaderFields = 7;

// ASCII letters, digits and underscore only. A dot or hyphen ends the run, so "x.y=2" holds no key
// and stays part of the value before it.
bool IsCefKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A backslash before a pipe or a backslash gives that character.
std::string CefHeaderUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Skipping the backslash makes the append below take the escaped character, which is then not
    // looked at again: three backslashes and a pipe give one backslash and one pipe.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '|' || s[i + 1] == '\\')) ++i;
    out += s[i];
  }
  return out;
}

// Extension values have their own escapes: \=, \\, \n and \r. Before any other character, a pipe
// included, or at the end of the text, the backslash is kept, so a\=b gives a=b while \q stays as
// it is.
std::string CefValueUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      // Zero marks "no escape"; it can't clash with a result because none of the four is a zero
      // byte.
      const char r = n == '=' ? '=' : n == '\\' ? '\\' : n == 'n' ? '\n' : n == 'r' ? '\r' : 0;
      if (r != 0) {
        out += r;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void PutCefText(tcommon::Map m, std::string_view key, std::string_view field) {
  // A field with no backslash needs no unescaping, so no temporary string is built for it.
  if (field.find('\\') == std::string_view::npos) return m.PutStr(key, field);
  m.PutStr(key, CefHeaderUnescape(field));
}

// A key: at the start or after a space, a run of key characters, then "=".
// Returns the position of the "=" or npos.
size_t CefKeyAt(std::string_view ext, size_t p) {
  // Asking for a space before the key keeps an "=" inside a value from starting a new one: in
  // "a=b=c" the b follows "=", so a gets "b=c".
  if (p > 0 && ext[p - 1] != ' ') return std::string_view::npos;
  size_t q = p;
  while (q < ext.size() && IsCefKeyChar(ext[q])) ++q;
  // The size test must come before the read of ext[q]. An empty run, as in "=1", is not a key.
  if (q == p || q == ext.size() || ext[q] != '=') return std::string_view::npos;
  return q;
}

// Offsets into the extension text. The value is not stored, since it runs from after eq to the
// start of the next key or the end of the text.
struct CefKey {
  size_t start, eq;
};

// Finds the keys in text order, without overlap: "a=1 b=2" gives {0, 1} and {4, 5}. Text before
// the first key belongs to no entry and so is dropped.
std::vector<CefKey> CefKeys(std::string_view ext) {
  std::vector<CefKey> keys;
  for (size_t p = 0; p < ext.size(); ++p) {
    const size_t eq = CefKeyAt(ext, p);
    if (eq == std::string_view::npos) continue;
    keys.push_back({p, eq});
    p = eq;  // the value starts after the "="
  }
  return keys;
}

void FillCefExtensions(std::string_view ext, tcommon::Map out) {
  const std::vector<CefKey> keys = CefKeys(ext);
  // Repeated keys are counted too, so this is an upper bound on the entries.
  out.EnsureCapacity(static_cast<int>(keys.size()));
  tcommon::MapIndex index(out);
  for (size_t k = 0; k < keys.size(); ++k) {
    const size_t begin = keys[k].eq + 1;
    // The value reaches up to the next key and so takes in the spaces between them, which the loop
    // below strips. Inner and leading spaces stay: "b= 4 a=6" gives b the value " 4". A key at the
    // very end, as in "a=", gets an empty value.
    const size_t end = k + 1 < keys.size() ? keys[k + 1].start : ext.size();
    std::string_view v = ext.substr(begin, end - begin);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    const std::string_view key = ext.substr(keys[k].start, keys[k].eq - keys[k].start);
    if (v.find('\\') == std::string_view::npos) {
      index.PutStr(key, v);
    } else {
      index.PutStr(key, CefValueUnescape(v));
    }
  }
}

// ---- LEEF ----

std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  // At most n - 1 cuts are made, so the last part keeps any further separators: "a|b|c" with n = 2
  // gives "a" and "b|c". There is at least one part, even for empty text. The parts are views into
  // the caller's text, which must outlive them; ParseLEEF also relies on this to work out an
  // offset.
  while (parts.size() + 1 < n) {
    const size_t p = s.find(sep);
    if (p == std::string_view::npos) break;
    parts.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  parts.push_back(s);
  return parts;
}

// An empty field means tab, a 0x prefix means hex digits for exactly one byte, and anything else
// must be a single character. "0x5e" gives 5 << 4 | 14 = 94, which is "^".
Result<char> LeefDelimiter(std::string_view field) {
  if (field.empty()) return '\t';
  if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    const std::string_view digits = field.substr(2);
    if (digits.empty()) return Error::New("empty hex value");
    std::string bytes;
    // Full pairs are checked first, so a bad digit in a pair is reported before an odd length.
    // "0x5" has no full pair and goes straight to the odd-length check below.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      const int hi = HexDigitValue(digits[i]), lo = HexDigitValue(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        const char bad = hi < 0 ? digits[i] : digits[i + 1];
        return Errorf("invalid hex delimiter {}: {}", Quote(field),
                      Errorf("invalid hexadecimal digit {}", Quote(std::string_view(&bad, 1))));
      }
      bytes += static_cast<char>(hi << 4 | lo);
    }
    if (digits.size() % 2 != 0) {
      // The unpaired digit was not seen by the loop, so it is checked here; a bad digit takes
      // precedence over the odd length.
      const char last = digits.back();
      if (HexDigitValue(last) < 0) {
        return Errorf("invalid hex delimiter {}: {}", Quote(field),
                      Errorf("invalid hexadecimal digit {}", Quote(std::string_view(&last, 1))));
      }
      return Errorf("invalid hex delimiter {}: {}", Quote(field), Error::New("odd length hexadecimal text"));
    }
    // The digits are neither empty nor odd in number here, so a size other than one means two or
    // more bytes.
    if (bytes.size() != 1) return Errorf("hex delimiter must decode to a single byte, got {} bytes", bytes.size());
    return bytes[0];
  }
  if (field.size() != 1) {
    return Errorf("delimiter must be a single character or 0x-prefixed hex value, got {}", Quote(field));
  }
  return field[0];
}

// A repeated key keeps the last value (PutStr replaces it in place); the
// map is sized once to the number of pairs.
void FillLeefAttributes(std::string_view text, char delim, tcommon::Map out) {
  // Both passes go through this one walk, so the pairs counted are the pairs stored.
  auto each = [&](auto&& f) {
    size_t b = 0;
    // With "<=" an empty text still makes one pass, over an empty segment that holds no pair. At
    // the last segment e is the text size, so b ends one past it and the loop stops.
    while (b <= text.size()) {
      size_t e = text.find(delim, b);
      if (e == std::string_view::npos) e = text.size();
      const std::string_view seg = text.substr(b, e - b);
      const size_t eq = seg.find('=');
      // Only the first "=" divides, so "dst=a=b" gives dst the value "a=b". Segments without "="
      // or with nothing before it are skipped.
      if (eq != std::string_view::npos && eq > 0) f(seg.substr(0, eq), seg.substr(eq + 1));
      b = e + 1;
    }
  };
  int pairs = 0;
  each([&](std::string_view, std::string_view) { ++pairs; });
  out.EnsureCapacity(pairs);
  tcommon::MapIndex index(out);
  each([&](std::string_view k, std::string_view v) { index.PutStr(k, v); });
}

// ---- CLF ----

// White space of the line grammar's non-space runs.
bool IsGrammarSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Vertical tab counts for trimming and for splitting field names, but it does not end a NonSpace
// run of the matcher.
bool IsTrimSpace(char c) { return IsGrammarSpace(c) || c == '\v'; }

// Returns a view into the same text, empty when there is nothing but white space.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A matcher over the line grammar; every step consumes or fails.
class ClfMatcher {
 public:
  explicit ClfMatcher(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  bool Char(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Takes as much as it can up to white space or the end, and fails on an empty run.
  bool NonSpace(std::string_view* out) {
    const size_t b = i_;
    while (i_ < s_.size() && !IsGrammarSpace(s_[i_])) ++i_;
    *out = s_.substr(b, i_ - b);
    return i_ > b;
  }
  // Nothing moves the position back on failure: here "[" is already consumed when a missing "]" or
  // empty brackets are found. The caller must therefore give up at the first step that fails.
  bool Bracketed(std::string_view* out) {
    if (!Char('[')) return false;
    const size_t b = i_;
    while (i_ < s_.size() && s_[i_] != ']') ++i_;
    if (i_ == b || i_ == s_.size()) return false;
    *out = s_.substr(b, i_ - b);
    ++i_;
    return true;
  }
  // The text between the quotes, still escaped.
  bool Quoted(std::string_view* out) {
    if (!Char('"')) return false;
    const size_t b = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        // A backslash takes the next character with it, so \" does not close the text. With
        // nothing after it, or a newline, the match fails.
        if (i_ + 1 >= s_.size() || s_[i_ + 1] == '\n') return false;
        ++i_;
      }
      ++i_;
    }
    // The end was reached with no closing quote. Empty quotes do match, unlike empty brackets.
    if (i_ == s_.size()) return false;
    *out = s_.substr(b, i_ - b);
    ++i_;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Resolves the escapes of quoted CLF text in one pass. \x needs two hex digits: \x41 gives "A",
// while \xZZ is kept as written.
std::string ClfUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[i + 1];
    // Zero means "not an escape". The hex case appends its byte itself and moves on, so \x00 still
    // yields a zero byte.
    char r = 0;
    switch (n) {
      case '"': r = '"'; break;
      case '\\': r = '\\'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'n': r = '\n'; break;
      case 'r': r = '\r'; break;
      case 't': r = '\t'; break;
      case 'v': r = '\v'; break;
      case 'x':
        // The bound makes sure both digits lie inside the text before they are read.
        if (i + 3 < s.size() && HexDigitValue(s[i + 2]) >= 0 && HexDigitValue(s[i + 3]) >= 0) {
          out += static_cast<char>(HexDigitValue(s[i + 2]) << 4 | HexDigitValue(s[i + 3]));
          i += 3;
          continue;
        }
        break;
      default: break;
    }
    if (r == 0) {
      out += s[i];  // the backslash stays; the next character is read normally
      continue;
    }
    out += r;
    ++i;
  }
  return out;
}

void PutClfText(tcommon::Map m, std::string_view key, std::string_view escaped) {
  if (escaped.find('\\') == std::string_view::npos) return m.PutStr(key, escaped);
  m.PutStr(key, ClfUnescape(escaped));
}

// Reads the whole text as a decimal number with an optional sign; a space or any other character
// is an error, never a place to stop.
Result<int64_t> ParseInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Covers both empty text and a sign with no digits.
  if (i == s.size()) return Error::New("invalid syntax");
  uint64_t v = 0;
  // The magnitude is gathered unsigned, since the negative range reaches one further: 2^63 against
  // 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Error::New("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, so v never passes the limit. With v = 922337203685477580 and the
    // positive limit, d = 7 gives a quotient equal to v and passes, while d = 8 gives one less and
    // fails.
    if (v > (limit - d) / 10) return Error::New("value out of range");
    v = v * 10 + d;
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64 without
  // signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// ---- ELF ----

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsTrimSpace(s[i])) ++i;
    const size_t b = i;
    while (i < s.size() && !IsTrimSpace(s[i])) ++i;
    // At the end of the text the run may be empty after trailing white space, and no empty name is
    // added.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// The values of one data line into `out` (cleared first).
Error TokenizeElf(std::string_view line, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The only successful return. A line of nothing but blanks gives no values.
    if (i == line.size()) return {};
    // A quote opens a quoted value only as its first character; in a"b it is ordinary text.
    if (line[i] != '"') {
      const size_t b = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      out->emplace_back(line.substr(b, i - b));
      continue;
    }
    std::string v;
    ++i;
    while (true) {
      if (i == line.size()) return Errorf("unterminated quoted value in data line: {}", Quote(line));
      if (line[i] == '"') {
        // A doubled quote stands for one quote and does not close the value: "a ""b""" is read as
        // a "b".
        if (i + 1 < line.size() && line[i + 1] == '"') {
          v += '"';
          i += 2;
          continue;
        }
        // No blank is required after the closing quote, so "a"b gives the two values a and b.
        ++i;
        break;
      }
      v += line[i++];
    }
    // Added even when empty, so "" still fills its field.
    out->push_back(std::move(v));
  }
}

// Pairs a directive name, matched without regard to case, with the map key that takes its value.
struct ElfDirective {
  std::string_view name;
  std::string_view key;
};
// The "fields" directive is missing here because ParseELF handles it before it looks in this
// table. A name found in neither place is skipped.
constexpr ElfDirective kElfDirectives[] = {{"software", "elf.software"},     {"date", "elf.date"},
                                           {"start-date", "elf.start_date"}, {"end-date", "elf.end_date"},
                                           {"remark", "elf.remark"},         {"version", "elf.version"}};

}  // namespace

Result<ParsedMap> ParseCEF(std::string_view message) {
  if (message.empty()) return Error::New("cannot parse empty CEF message");
  const size_t at = message.find("CEF:");
  if (at == std::string_view::npos) return Error::New("invalid CEF message: 'CEF:' not found");
  const std::string_view text = message.substr(at);
  std::string_view fields[kCefHeaderFields];
  size_t n = 0, begin = 0, i = 0;
  std::string_view ext;
  for (; i < text.size(); ++i) {
    // Together with the loop's own step this passes over both characters, so an escaped pipe does
    // not end the field. The backslash stays in the field until PutCefText resolves it.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == '\\')) {
      ++i;
      continue;
    }
    if (text[i] != '|') continue;
    fields[n++] = text.substr(begin, i - begin);
    begin = i + 1;
    // The seventh pipe ends the header, and all that follows is extension text, further pipes
    // included.
    if (n == kCefHeaderFields) {
      ext = text.substr(begin);
      break;
    }
  }
  // The text may end without a pipe after the severity, so the remainder counts as one more field.
  // "CEF:0|a|b|c|d|e" has five pipes, becomes six fields and is refused.
  if (n < kCefHeaderFields) {
    fields[n++] = text.substr(begin);
    if (n < kCefHeaderFields) {
      return Errorf(
          "invalid CEF header: expected at least {} pipe-delimited fields (CEF:Version, Device Vendor, Device "
          "Product, Device Version, Device Event Class ID, Name, Severity), got {}",
          kCefHeaderFields, n);
    }
  }
  // The text starts with "CEF:", which has no pipe in it, so the first field has at least these
  // four characters.
  const std::string_view version = fields[0].substr(4);
  if (version.empty()) return Error::New("invalid CEF message: missing version");
  ParsedMap out = tcommon::NewMap();
  tcommon::Map m = *out;
  // One version, six header fields and the extension map make eight entries.
  m.EnsureCapacity(8);
  m.PutStr("cef.version", version);
  static constexpr std::string_view kKeys[] = {"cef.device_vendor",         "cef.device_product", "cef.device_version",
                                               "cef.device_event_class_id", "cef.name",           "cef.severity"};
  // The keys are shifted by one because fields[0], the version, is already stored.
  for (size_t f = 1; f < kCefHeaderFields; ++f) PutCefText(m, kKeys[f - 1], fields[f]);
  // Created even when there is no extension text, so a successful result has this key.
  tcommon::Map exts = m.PutEmptyMap("cef.extensions");
  if (!ext.empty()) FillCefExtensions(ext, exts);
  return out;
}

Result<ParsedMap> ParseLEEF(std::string_view message) {
  if (message.empty()) return Error::New("cannot parse empty LEEF message");
  const size_t at = message.find("LEEF:");
  if (at == std::string_view::npos) return Error::New("invalid LEEF message: 'LEEF:' not found");
  const std::string_view text = message.substr(at);
  const size_t pipe = text.find('|');
  if (pipe == std::string_view::npos) return Error::New("invalid LEEF message: missing pipe delimiter in header");
  // The marker is five characters long and holds no pipe, so pipe is at least 5 and the length
  // can't go below zero.
  const std::string_view version = text.substr(5, pipe - 5);
  const std::string_view rest = text.substr(pipe + 1);
  std::vector<std::string_view> parts;
  std::string_view attrs;
  char delim = '\t';
  if (version == "1.0") {
    // Four header fields and the rest: the limit of five leaves pipes inside the attributes alone.
    parts = SplitN(rest, '|', 5);
    if (parts.size() < 4) {
      return Errorf("invalid LEEF 1.0 header: expected at least 4 fields (vendor, product, version, eventID), got {}",
                    parts.size());
    }
    if (parts.size() == 5) attrs = parts[4];
  } else if (version == "2.0") {
    // One part more than in 1.0, for the delimiter field.
    parts = SplitN(rest, '|', 6);
    if (parts.size() < 4) {
      return Errorf("invalid LEEF 2.0 header: expected at least 4 fields (vendor, product, version, eventID), got {}",
                    parts.size());
    }
    // An "=" in the fifth part marks it as attribute text, not a delimiter. An empty fifth part
    // does count as a delimiter field and gives tab.
    if (parts.size() >= 5 && parts[4].find('=') == std::string_view::npos) {
      Result<char> d = LeefDelimiter(parts[4]);
      if (!d.ok()) return Errorf("invalid LEEF 2.0 delimiter: {}", d.error());
      delim = *d;
      if (parts.size() == 6) attrs = parts[5];
    } else if (parts.size() >= 5) {
      // No delimiter field: the attributes start at the fifth part.
      attrs = rest.substr(static_cast<size_t>(parts[4].data() - rest.data()));
    }
  } else {
    return Errorf("unsupported LEEF version: {} (supported: 1.0, 2.0)", version);
  }
  ParsedMap out = tcommon::NewMap();
  tcommon::Map m = *out;
  m.EnsureCapacity(6);
  m.PutStr("leef.version", version);
  m.PutStr("leef.vendor", parts[0]);
  m.PutStr("leef.product.name", parts[1]);
  m.PutStr("leef.product.version", parts[2]);
  m.PutStr("leef.event.id", parts[3]);
  FillLeefAttributes(attrs, delim, m.PutEmptyMap("leef.attributes"));
  return out;
}

Result<ClfFormat> ClfFormatByName(std::string_view name) {
  if (name == "clf") return ClfFormat::kCommon;
  if (name == "combined") return ClfFormat::kCombined;
  return Errorf("invalid format {}: must be \"clf\" or \"combined\"", Quote(name));
}

Result<ParsedMap> ParseCLF(std::string_view line, ClfFormat format) {
  if (line.empty()) return Error::New("cannot parse empty CLF message");
  ClfMatcher mt(TrimSpace(line));
  std::string_view host, ident, user, ts, request, status, bytes, referer, agent;
  // The steps run left to right and stop at the first failure. Exactly one space is allowed
  // between items, so with two before "[" the Bracketed step meets a space and fails.
  bool ok = mt.NonSpace(&host) && mt.Char(' ') && mt.NonSpace(&ident) && mt.Char(' ') && mt.NonSpace(&user) &&
            mt.Char(' ') && mt.Bracketed(&ts) && mt.Char(' ') && mt.Quoted(&request) && mt.Char(' ') &&
            mt.NonSpace(&status) && mt.Char(' ') && mt.NonSpace(&bytes);
  if (ok && format == ClfFormat::kCombined) {
    ok = mt.Char(' ') && mt.Quoted(&referer) && mt.Char(' ') && mt.Quoted(&agent);
  }
  // Without the end test a combined line would pass as common, with its referer and agent silently
  // lost.
  if (!ok || !mt.AtEnd()) {
    return Errorf("invalid CLF message: does not match expected {} format",
                  Quote(format == ClfFormat::kCommon ? "clf" : "combined"));
  }
  ParsedMap out = tcommon::NewMap();
  tcommon::Map m = *out;
  m.EnsureCapacity(12);
  m.PutStr("clf.remote_host", host);
  m.PutStr("clf.rfc931", ident);
  m.PutStr("clf.auth_user", user);
  m.PutStr("clf.timestamp", ts);
  // The parts below are views into this string, so it must live as long as they do. Splitting
  // comes after unescaping, so a space written as \x20 separates parts too.
  const std::string req = request.find('\\') == std::string_view::npos ? std::string(request) : ClfUnescape(request);
  m.PutStr("clf.request", req);
  const std::vector<std::string_view> parts = SplitN(req, ' ', 3);
  // A request with fewer than three parts, such as "-", is kept only as clf.request.
  if (parts.size() == 3) {
    m.PutStr("clf.method", parts[0]);
    m.PutStr("clf.request_uri", parts[1]);
    m.PutStr("clf.protocol", parts[2]);
  }
  Result<int64_t> code = ParseInt64(status);
  if (!code.ok()) return Errorf("invalid status code {}: {}", Quote(status), code.error());
  m.PutInt("clf.status", *code);
  // A "-" leaves clf.bytes out of the map, which keeps it distinct from a size of 0.
  if (bytes != "-") {
    Result<int64_t> n = ParseInt64(bytes);
    if (!n.ok()) return Errorf("invalid bytes value {}: {}", Quote(bytes), n.error());
    m.PutInt("clf.bytes", *n);
  }
  if (format == ClfFormat::kCombined) {
    PutClfText(m, "clf.referer", referer);
    PutClfText(m, "clf.user_agent", agent);
  }
  return out;
}

Result<ParsedMap> ParseELF(std::string_view document, const Logger& logger) {
  if (document.empty()) return Error::New("cannot parse empty ELF message");
  ParsedMap out = tcommon::NewMap();
  tcommon::Map m = *out;
  // Added before any line is read, so the key is present even when there are no data lines.
  tcommon::Slice entries = m.PutEmptySlice("elf.entries");
  std::vector<std::string> fields;
  std::vector<std::string> values;
  bool has_version = false;
  size_t i = 0;
  while (i < document.size()) {
    size_t e = i;
    while (e < document.size() && document[e] != '\n' && document[e] != '\r') ++e;
    const std::string_view line = TrimSpace(document.substr(i, e - i));
    // "\r\n" counts as one line end, a lone "\r" or "\n" also as one. On the last line without an
    // end, i goes one past the document and the loop stops.
    i = e + (e + 1 < document.size() && document[e] == '\r' && document[e + 1] == '\n' ? 2 : 1);
    if (line.empty()) continue;
    if (line[0] == '#') {
      const std::string_view after = line.substr(1);
      const size_t colon = after.find(':');
      // With no colon the directive can't be read. For #Fields that is an error, as later data
      // lines depend on it; others are skipped.
      if (colon == std::string_view::npos) {
        const std::string_view t = TrimSpace(after);
        if (t.size() >= 6 && AsciiEqualFold(t.substr(0, 6), "fields")) {
          return Errorf("invalid ELF: malformed #Fields directive {}: {}", Quote(line),
                        Errorf("directive {} has no colon separator", Quote(line)));
        }
        continue;
      }
      const std::string_view name = TrimSpace(after.substr(0, colon));
      const std::string_view value = TrimSpace(after.substr(colon + 1));
      if (AsciiEqualFold(name, "fields")) {
        // Replaces the list for the data lines that follow; entries already made keep their old
        // keys.
        fields = Fields(value);
        continue;
      }
      for (const ElfDirective& d : kElfDirectives) {
        if (!AsciiEqualFold(name, d.name)) continue;
        // A repeated directive ends with its last value.
        m.PutStr(d.key, value);
        if (d.name == "version") has_version = true;
        break;
      }
      continue;
    }
    // Also reached when the latest #Fields has an empty value.
    if (fields.empty()) return Error::New("invalid ELF: data entry found before #Fields directive");
    if (Error err = TokenizeElf(line, &values)) return Errorf("invalid ELF: {}", err);
    tcommon::Map entry = entries.AppendEmpty().SetEmptyMap();
    entry.EnsureCapacity(static_cast<int>(fields.size()));
    tcommon::MapIndex index(entry);
    // The loop runs over the fields, not the values, so a short line is filled up with "-". With a
    // repeated name the later value wins: fields "x x" and values "1 2" give x the value "2".
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f < values.size()) {
        index.PutStr(fields[f], values[f]);
        continue;
      }
      index.PutStr(fields[f], "-");
      logger.Warn("ELF data line has fewer values than fields; substituting '-'",
                  {{"field", fields[f]},
                   {"field_count", static_cast<int64_t>(fields.size())},
                   {"value_count", static_cast<int64_t>(values.size())}});
    }
    // The extra values were never read by the loop above; one warning covers the whole line, while
    // missing values warn once per field.
    if (values.size() > fields.size()) {
      logger.Warn(
          "ELF data line has more values than fields; dropping extra values",
          {{"field_count", static_cast<int64_t>(fields.size())}, {"value_count", static_cast<int64_t>(values.size())}});
    }
  }
  // Checked only after the last line, so #Version may stand anywhere in the document, even after
  // the data.
  if (!has_version) return Error::New("invalid ELF: missing #Version directive");
  // Holds the latest #Fields list, repeated names included, which may differ from the one earlier
  // entries were read with.
  tcommon::Slice names = m.PutEmptySlice("elf.fields");
  names.EnsureCapacity(static_cast<int>(fields.size()));
  for (const std::string& f : fields) names.AppendEmpty().SetStr(f);
  return out;
}

}  // namespace quarnel::transformprocessor::logparsingfuncs
