/*
 * Appends JSON values to an output buffer and converts parsed simdjson elements back to C++
 * values. The two halves match: 64-bit integers and non-finite doubles that the writer puts in
 * quotes are accepted by the readers as strings. A reader returns true with `out` set, or false
 * with `what` describing the refused value. The integer readers share ReadIntegral and
 * ReadInteger, which reduce every accepted form to a sign and a magnitude before a single range
 * check.
 */
#include "tdata/otlp/json_rt.h"

#include "tdata/internal/ids.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quarnel::tdata::otlp::json {

// ------------------------------------------------------------------ writer

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  // Each branch tests `left` before it reads a later byte, so a sequence cut off by the end of s
  // gives 0 instead of a read past it.
  size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  // s[run, i) is plain text not yet copied; it is appended in one piece when a byte needs
  // treatment. For a"b, the a is flushed at i = 1, the escaped quote follows, run becomes 2, and
  // the append after the loop adds the b.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out_.append(s.data() + run, i - run);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out_.append("\\ufffd");
        ++i;
      } else {
        out_.append(s.data() + i, n);
        i += n;
      }
      run = i;
      continue;
    }
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, 6);
      }
    }
    ++i;
    run = i;
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

void Writer::Int(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Quoted because a reader that keeps numbers as doubles would round integers beyond 2^53.
// ReadInteger takes the quoted form back.
void Writer::Int64String(int64_t v) {
  out_.push_back('"');
  Int(v);
  out_.push_back('"');
}

void Writer::Uint64String(uint64_t v) {
  out_.push_back('"');
  Uint(v);
  out_.push_back('"');
}

void Writer::Double(double v) {
  // JSON has no number form for NaN or the infinities, so they go out as the strings that
  // ReadDouble recognises.
  if (std::isnan(v)) {
    out_.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out_.append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  if (v == 0 && std::signbit(v)) {
    out_.append("-0.0");  // "-0" reads back as the integer 0
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // The shortest form of a large whole number can be plain digits (such as
  // 242461417662115250176), which a JSON reader takes for an integer and
  // refuses beyond 64 bits; its exponent form reads back as the same double.
  if (std::fabs(v) >= 9223372036854775808.0 &&
      std::string_view(buf, r.ptr).find_first_of(".e") == std::string_view::npos) {
    // Writes over buf from its start and moves r.ptr to the new end: 2^63 changes from
    // 9223372036854775808 to 9.223372036854776e+18.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  out_.append(buf, r.ptr);
}

void Writer::Base64(const uint8_t* p, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out_.push_back('"');
  size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes: 4D 61 6E becomes TWFu. Comparing i + 3
  // with n avoids n - 3, which would wrap for an n below 3.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], kAlpha[v & 63]};
    out_.append(q, 4);
  }
  // A remainder is padded to four characters: 4D alone becomes TQ==, and 4D 61 becomes TWE=. Empty
  // input leaves just the two quotes.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], '=', '='};
    out_.append(q, 4);
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], '='};
    out_.append(q, 4);
  }
  out_.push_back('"');
}

void Writer::Hex(const uint8_t* p, size_t n) { idwire::AppendHexJson(out_, p, n); }

// ------------------------------------------------------------------ reader

namespace {

using simdjson::dom::element_type;

std::string Shown(element el) {
  std::string s = simdjson::minify(el);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// A decimal integer in a JSON string: optional '-', digits only.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') return false;
  auto r = std::from_chars(b, e, out);
  // Comparing r.ptr with e refuses trailing text such as "12x". ReadInteger passes an unsigned T,
  // for which from_chars takes no minus, so "--5" fails after its first sign is stripped.
  return r.ec == std::errc() && r.ptr == e;
}

// Any JSON number, or a decimal string, as an integer of the range [lo, hi].
bool ReadInteger(element el, int64_t lo, uint64_t hi, bool& neg, uint64_t& mag, std::string& what) {
  switch (el.type()) {
    case element_type::INT64: {
      int64_t v = el.get_int64().value_unsafe();
      neg = v < 0;
      // Negating in unsigned arithmetic gives 2^63 for the lowest int64_t, where -v would
      // overflow.
      mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      break;
    }
    case element_type::UINT64:
      neg = false;
      mag = el.get_uint64().value_unsafe();
      break;
    case element_type::DOUBLE: {
      double d = el.get_double().value_unsafe();
      // Magnitudes from 2^64 up do not fit mag, and casting them would be undefined, so they are
      // refused before the cast. 1e3 passes as 1000; 1.5 does not.
      if (!(std::trunc(d) == d) || std::fabs(d) >= 18446744073709551616.0) {
        what = "not an integer: " + Shown(el);
        return false;
      }
      neg = d < 0;
      mag = static_cast<uint64_t>(std::fabs(d));
      break;
    }
    case element_type::STRING: {
      std::string_view s = el.get_string().value_unsafe();
      if (!s.empty() && s[0] == '-') {
        uint64_t m;
        if (!ParseDecimal(s.substr(1), m)) {
          what = "not an integer: " + Shown(el);
          return false;
        }
        // "-0" counts as plain zero, so the unsigned readers accept it too.
        neg = m != 0;
        mag = m;
      } else {
        if (!ParseDecimal(s, mag)) {
          what = "not an integer: " + Shown(el);
          return false;
        }
        neg = false;
      }
      break;
    }
    default: what = "not an integer: " + Shown(el); return false;
  }
  // The unsigned subtraction yields the magnitude of lo: for int32_t it is 2147483648, so
  // -2147483648 passes and -2147483649 fails. For unsigned types it is 0, which refuses every
  // negative value.
  bool ok = neg ? mag <= static_cast<uint64_t>(0) - static_cast<uint64_t>(lo) : mag <= hi;
  if (!ok) {
    what = "integer out of range: " + Shown(el);
    return false;
  }
  return true;
}

template <class T>
bool ReadIntegral(element el, T& out, std::string& what) {
  bool neg;
  uint64_t mag;
  if (!ReadInteger(el, static_cast<int64_t>(std::numeric_limits<T>::min()),
                   static_cast<uint64_t>(std::numeric_limits<T>::max()), neg, mag, what)) {
    return false;
  }
  // For -5, mag is 5 and 0 - mag wraps to 2^64 - 5, which converts to -5 in a signed T.
  out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  return true;
}

}  // namespace

bool ReadBool(element el, bool& out, std::string& what) {
  if (el.type() != element_type::BOOL) {
    what = "not a boolean: " + Shown(el);
    return false;
  }
  out = el.get_bool().value_unsafe();
  return true;
}

bool ReadInt32(element el, int32_t& out, std::string& what) { return ReadIntegral(el, out, what); }
bool ReadUint32(element el, uint32_t& out, std::string& what) { return ReadIntegral(el, out, what); }
bool ReadInt64(element el, int64_t& out, std::string& what) { return ReadIntegral(el, out, what); }
bool ReadUint64(element el, uint64_t& out, std::string& what) { return ReadIntegral(el, out, what); }

bool ReadDouble(element el, double& out, std::string& what) {
  switch (el.type()) {
    case element_type::INT64: out = static_cast<double>(el.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(el.get_uint64().value_unsafe()); return true;
    case element_type::DOUBLE: out = el.get_double().value_unsafe(); return true;
    case element_type::STRING: {
      std::string_view s = el.get_string().value_unsafe();
      if (s == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      if (s == "Infinity") {
        out = std::numeric_limits<double>::infinity();
        return true;
      }
      if (s == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
        return true;
      }
      if (!s.empty() && s[0] != '+') {
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        // from_chars also reads spellings such as "inf" and "nan"; isfinite refuses them, so only
        // the three exact strings above give a non-finite result. `out` may already be overwritten
        // when this fails.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out)) return true;
      }
      what = "not a number: " + Shown(el);
      return false;
    }
    default: what = "not a number: " + Shown(el); return false;
  }
}

bool ReadString(element el, std::string& out, std::string& what) {
  if (el.type() != element_type::STRING) {
    what = "not a string: " + Shown(el);
    return false;
  }
  std::string_view s = el.get_string().value_unsafe();
  out.assign(s.data(), s.size());
  return true;
}

bool ReadString(element el, Text& out, Arena* a, std::string& what) {
  std::string_view s;
  if (!ReadStringView(el, s, what)) return false;
  out.Assign(s, a);
  return true;
}

// The view points into the parsed document's own storage, so it must not be used after the parser
// is destroyed or parses again.
bool ReadStringView(element el, std::string_view& out, std::string& what) {
  if (el.type() != element_type::STRING) {
    what = "not a string: " + Shown(el);
    return false;
  }
  out = el.get_string().value_unsafe();
  return true;
}

bool ReadBytes(element el, std::vector<uint8_t>& out, std::string& what) {
  if (el.type() != element_type::STRING) {
    what = "not a base64 string: " + Shown(el);
    return false;
  }
  if (!Base64Decode(el.get_string().value_unsafe(), kJsonBytesBase64, out)) {
    what = "invalid base64: " + Shown(el);
    return false;
  }
  return true;
}

bool ReadEnum(element el, bool (*parse)(std::string_view, int32_t*), int32_t& out, std::string& what) {
  if (el.type() == element_type::STRING) {
    std::string_view s = el.get_string().value_unsafe();
    if (parse(s, &out)) return true;
    what = "unknown enum value " + Shown(el);
    return false;
  }
  // Numbers skip `parse`, so a value without a known name is still accepted if it fits int32_t.
  // Doubles are refused, even 1.0, which ReadInt32 alone would take, and a string such as "1" is
  // judged by `parse`.
  if (el.type() == element_type::INT64 || el.type() == element_type::UINT64) {
    return ReadInt32(el, out, what);
  }
  what = "invalid enum value " + Shown(el);
  return false;
}

}  // namespace quarnel::tdata::otlp::json
