/*
 * Walks a format string once, copying literal text and turning each % directive into a Spec that
 * is applied to the next value. Sprintf parses, One picks a formatter by the value's kind, and
 * Integer, Float and Text build a body that Pad fits to the width. Those three return false before
 * writing anything when the verb does not suit, so One can append a Marker in its place. Nothing
 * here reports an error: the outcome is in the text.
 */
#include "tsl/tslfuncs/internal/format/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/utf8.h"
#include "tsl/val.h"

namespace quarnel::tsl::format {
namespace {

// One parsed directive. -1 in width or prec means not given, which differs from 0: %.0d of 0
// prints nothing, %d of 0 prints 0.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// A value's kind name and text for mismatch markers (kind=value).
std::string Marker(const Spec& s, const Val& v) {
  if (v.Kind() == ValKind::Nil) return fmt::format("%!{}(<nil>)", s.verb);
  return fmt::format("%!{}({}={})", s.verb, v.TypeName(), v.String());
}

// Appends body, filled up to the width in bytes. An absent width is -1 and so never exceeds the
// length. Minus wins over zero, and zero fill needs numeric, which callers clear for text,
// characters and Inf or NaN.
void Pad(std::string& out, const Spec& s, std::string body, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (s.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(s.width - len);
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go between sign and digits: %08.3f of -3.14159 has the body -3.142, 6 bytes, so 2
    // zeros follow the minus and give -003.142.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Signed(bool negative, std::string digits, const Spec& s) {
  if (negative) return "-" + digits;
  if (s.plus) return "+" + digits;
  if (s.space) return " " + digits;
  return digits;
}

std::string UintDigits(uint64_t u, int base, bool upper) {
  char buf[70];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string d(buf, end);
  if (upper) {
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return d;
}

// An integer under %d %b %o %x %X %c %U %q %v; false for another verb.
bool Integer(std::string& out, const Spec& s, bool negative, uint64_t mag) {
  std::string body;
  switch (s.verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'x':
    case 'X': {
      const int base = s.verb == 'b' ? 2 : s.verb == 'o' ? 8 : (s.verb == 'x' || s.verb == 'X') ? 16 : 10;
      // As in C: precision 0 writes no digit for zero.
      std::string digits = s.prec == 0 && mag == 0 ? "" : UintDigits(mag, base, s.verb == 'X');
      // The precision is a minimum digit count, applied before prefix and sign: %.3d of -42 pads
      // 42 to 042 and ends as -042.
      if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec) {
        digits.insert(0, static_cast<size_t>(s.prec) - digits.size(), '0');
      }
      if (s.sharp) {
        if (base == 16 && mag != 0) digits.insert(0, s.verb == 'X' ? "0X" : "0x");
        // The octal prefix is a single leading 0, so none is added where the precision already put
        // one; the empty digits of %#.0o of 0 become 0.
        if (base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
        if (base == 2) digits.insert(0, "0b");
      }
      body = Signed(negative, digits, s);
      break;
    }
    case 'c':
    case 'q':
    case 'U': {
      const uint32_t cp = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag);
      std::string ch;
      AppendUtf8(ch, cp);
      if (s.verb == 'c') {
        body = ch;
      } else if (s.verb == 'q') {
        body = "'" + ch + "'";
      } else {
        std::string hex = UintDigits(cp, 16, true);
        if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
        body = "U+" + hex;
        if (s.sharp) body += " '" + ch + "'";
      }
      break;
    }
    default: return false;
  }
  // As in C, a precision turns zero padding off.
  Spec padding = s;
  if (s.prec >= 0) padding.zero = false;
  Pad(out, padding, std::move(body), s.verb != 'c' && s.verb != 'q' && s.verb != 'U');
  return true;
}

// Fewest digits that read back to the same value. is32 narrows first, since a float needs fewer:
// 0.1f is 0.1, but the same value as a double needs 0.10000000149011612.
std::string Shortest(double f, bool is32) {
  char buf[64];
  auto sci = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  // The exponent picks the form: 123456 gives 1.23456e+05, so 5 and fixed 123456; 1e6 gives 6 and
  // stays 1e+06. f must be finite, as inf and nan have no e to find.
  const int exp = std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::fixed)
                    : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// A double under %v %e %E %f %F %g %G; false for another verb.
bool Float(std::string& out, const Spec& s, double f, bool is32) {
  const char v = s.verb;
  if (v != 'v' && v != 'e' && v != 'E' && v != 'f' && v != 'F' && v != 'g' && v != 'G') return false;
  std::string body;
  if (std::isnan(f)) {
    body = "NaN";
  } else if (std::isinf(f)) {
    body = f > 0 ? (s.space ? " Inf" : "+Inf") : "-Inf";
  } else {
    // The sign is taken apart from the magnitude so that Signed can place it; signbit also catches
    // -0, which f < 0 would miss.
    const bool neg = std::signbit(f);
    const double a = std::fabs(f);
    std::string digits;
    const int p = s.prec;
    // %v ignores the precision, so %6.2v of 3.14159 prints all digits; %g uses the shortest form
    // only without a precision.
    if (v == 'v' || ((v == 'g' || v == 'G') && p < 0)) {
      digits = Shortest(a, is32);
    } else if (v == 'e' || v == 'E') {
      digits = fmt::format("{:.{}e}", a, p < 0 ? 6 : p);
    } else if (v == 'f' || v == 'F') {
      digits = fmt::format("{:.{}f}", a, p < 0 ? 6 : p);
    } else {
      digits = fmt::format("{:.{}g}", a, p == 0 ? 1 : p);
    }
    if (v == 'E' || v == 'G') {
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    body = Signed(neg, digits, s);
  }
  Pad(out, s, std::move(body), std::isfinite(f));
  return true;
}

// Quotes first, then rewrites each character outside ASCII as an escape, so the quotes and escapes
// from Quote pass through as they are.
std::string AsciiQuote(std::string_view text) {
  std::string q = Quote(text);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x80) {
      out.push_back(q[i++]);
      continue;
    }
    // Decode one UTF-8 sequence (Quote leaves only well-formed ones).
    const int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    uint32_t cp = c & (0x7f >> n);
    for (int k = 1; k < n && i + k < q.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(q[i + k]) & 0x3f);
    i += n;
    out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
  }
  return out;
}

// Texts and bytes under %v %s %q %x %X; false for another verb.
bool Text(std::string& out, const Spec& s, std::string_view t) {
  std::string body;
  switch (s.verb) {
    case 'v':
    case 's': {
      if (s.prec >= 0) {
        // The precision counts characters.
        size_t i = 0;
        for (int n = 0; i < t.size() && n < s.prec; ++n) {
          // Steps over a lead byte and its continuation bytes (10xxxxxx), so a cut never splits a
          // character: %.1s of \xc3\xa9t keeps 2 bytes.
          ++i;
          while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xc0) == 0x80) ++i;
        }
        t = t.substr(0, i);
      }
      body = std::string(t);
      break;
    }
    case 'q': body = s.plus ? AsciiQuote(t) : Quote(t); break;
    case 'x':
    case 'X':
      for (unsigned char c : t) body += s.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      break;
    default: return false;
  }
  Pad(out, s, std::move(body), false);
  return true;
}

void One(std::string& out, const Spec& s, const Val& v) {
  // %T looks only at the type, so it is settled before the switch and works for every kind.
  if (s.verb == 'T') {
    Pad(out, s, v.Kind() == ValKind::Nil ? "<nil>" : v.TypeName(), false);
    return;
  }
  bool done = false;
  switch (v.Kind()) {
    case ValKind::Nil:
      if (s.verb == 'v') {
        Pad(out, s, "<nil>", false);
        done = true;
      }
      break;
    case ValKind::Str: done = Text(out, s, v.AsStr()); break;
    case ValKind::Bytes: {
      const auto b = v.AsBytes();
      const std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
      if (s.verb == 'v') {
        Pad(out, s, v.String(), false);
        done = true;
      } else {
        done = Text(out, s, t);
      }
      break;
    }
    case ValKind::Int:
      // Negating as unsigned avoids overflow: the minimum int64_t has no positive int64_t, but 0 -
      // 2^63 modulo 2^64 is 2^63, the right magnitude.
      done = Integer(out, s, v.AsInt() < 0, v.AsInt() < 0 ? 0 - static_cast<uint64_t>(v.AsInt()) : v.AsInt());
      break;
    case ValKind::Narrow:
      if (v.NumKind() == Num::Float32) {
        done = Float(out, s, v.AsFloat(), true);
      } else if (IsUnsignedNum(v.NumKind())) {
        done = Integer(out, s, false, v.AsUint());
      } else {
        done = Integer(out, s, v.AsInt() < 0, v.AsInt() < 0 ? 0 - static_cast<uint64_t>(v.AsInt()) : v.AsInt());
      }
      break;
    case ValKind::Float: done = Float(out, s, v.AsFloat(), false); break;
    case ValKind::Bool:
      if (s.verb == 'v' || s.verb == 't') {
        Pad(out, s, v.AsBool() ? "true" : "false", false);
        done = true;
      }
      break;
    default:
      if (s.verb == 'v' || s.verb == 's') {
        Pad(out, s, v.String(), false);
        done = true;
      }
      break;
  }
  if (!done) out += Marker(s, v);
}

// A verb missing here is written as a marker even if a formatter handles it, so a new verb must be
// added in both places.
bool IsVerb(char c) {
  switch (c) {
    case 'v':
    case 's':
    case 'q':
    case 'd':
    case 'b':
    case 'o':
    case 'x':
    case 'X':
    case 'c':
    case 'U':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 't':
    case 'T': return true;
    default: return false;
  }
}

}  // namespace

std::string Sprintf(std::string_view f, std::span<const Val> values) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec s;
    // Flags come in any order and may repeat. A 0 here is a flag, so a width never starts with
    // one: %08d is zero plus width 8.
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '+') {
        s.plus = true;
      } else if (c == '-') {
        s.minus = true;
      } else if (c == '#') {
        s.sharp = true;
      } else if (c == '0') {
        s.zero = true;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }
    auto number = [&](int& into) {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Capping at each digit also keeps n * 10 from overflowing int, while the remaining digits
        // are still consumed.
        n = std::min(n * 10 + (f[i] - '0'), 1 << 20);  // a width past 1 MiB is taken as 1 MiB
        ++i;
        any = true;
      }
      if (any) into = n;
      return any;
    };
    number(s.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.prec = 0;
      number(s.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    if (s.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!IsVerb(s.verb)) {
      // An unknown verb still uses up a value, so later directives stay lined up with theirs.
      if (next < values.size()) {
        out += Marker(s, values[next++]);
      } else {
        out += fmt::format("%!{}(MISSING)", s.verb);
      }
      continue;
    }
    if (next >= values.size()) {
      out += fmt::format("%!{}(MISSING)", s.verb);
      continue;
    }
    One(out, s, values[next++]);
  }
  // Covers the NOVERB exit too: a lone % with one value gives both markers.
  if (next < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < values.size(); ++k) {
      if (k > next) out += ", ";
      const Val& v = values[k];
      out += v.Kind() == ValKind::Nil ? "<nil>" : v.TypeName() + "=" + v.String();
    }
    out += ")";
  }
  return out;
}

}  // namespace quarnel::tsl::format
