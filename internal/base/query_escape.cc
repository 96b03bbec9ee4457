#include "internal/base/query_escape.h"

#include "internal/base/hex.h"

namespace quarnel {

namespace {

// The one escaping loop: bytes in keep stay, a space becomes "+" when
// space_as_plus (and is not kept), any other byte "%XX".
std::string Escape(std::string_view s, const ByteSet& keep, bool space_as_plus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep.Has(c)) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PercentEscape(std::string_view s, const ByteSet& keep) { return Escape(s, keep, false); }

std::string PathEscape(std::string_view s) { return Escape(s, kPathBytes, false); }

std::string QueryEscape(std::string_view s) { return Escape(s, kUnreservedBytes, true); }

bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace quarnel
