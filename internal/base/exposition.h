// Escaping for the Prometheus text exposition format: backslash and
// newline always, double quotes inside quoted label values and names.
//
//   AppendExpositionEscaped(out, "a\"b\n", true);   // a\"b\n, escaped
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

inline void AppendExpositionEscaped(std::string& out, std::string_view s, bool quoted) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

inline std::string ExpositionEscaped(std::string_view s, bool quoted) {
  std::string out;
  out.reserve(s.size());
  AppendExpositionEscaped(out, s, quoted);
  return out;
}

}  // namespace quarnel
