// ASCII case mapping: bytes A-Z map to a-z, every other byte stays.
// Protocol names (schemes, header names, enum texts) compare this way,
// whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quarnel
