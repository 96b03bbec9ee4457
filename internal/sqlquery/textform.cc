/*
 * Turns a Plain into text by switching on its kind, with lists and maps calling FormatDefault
 * again for their elements, so nested values keep the same form. Floating-point values are printed
 * at most twice: once in exponent form to learn the decimal exponent, then in fixed form when it
 * lies from -4 to 5. The functions share no state and may be called in any order.
 */
#include "internal/sqlquery/textform.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quarnel::sqlquery {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // The shortest digits in exponent form tell the decimal exponent.
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string s(buf.data(), sci.ptr);
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  // 123456.5 prints as 1.234565e+05, so the exponent is 5 and the fixed form follows; 1000000
  // prints as 1e+06 and is returned as it stands. Zero prints as 0e+00 and so becomes a plain 0.
  if (exp < -4 || exp >= 6) return s;  // to_chars writes at least two exponent digits, as wanted
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

std::string FormatDefault(const Plain& v) {
  using K = Plain::Kind;
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return v.AsBool() ? "true" : "false";
    case K::Int:
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: return std::to_string(v.AsInt());
    case K::Uint:
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: return std::to_string(v.AsUint());
    case K::Float32: {
      // The shortest digits of the single-precision value.
      std::array<char, 64> buf{};
      // Narrowed before printing, since the shortest digits depend on the type: 0.1 in single
      // precision gives 0.1, while the same value printed as a double gives 0.10000000149011612.
      const auto f = static_cast<float>(v.AsFloat());
      auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
      std::string s(buf.data(), sci.ptr);
      const int exp = std::atoi(s.c_str() + s.find('e') + 1);
      if (exp < -4 || exp >= 6) return s;
      auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
      return std::string(buf.data(), fixed.ptr);
    }
    case K::Float64: return FormatFloat(v.AsFloat());
    case K::String: return v.AsString();
    case K::Bytes: {
      std::string out = "[";
      bool first = true;
      for (uint8_t b : v.AsBytes()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      return out + "]";
    }
    case K::List: {
      std::string out = "[";
      bool first = true;
      for (const Plain& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += FormatDefault(e);
      }
      return out + "]";
    }
    case K::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatDefault(e);
      }
      return out + "]";
    }
    case K::Other: return v.TypeName();
  }
  return {};
}

}  // namespace quarnel::sqlquery
