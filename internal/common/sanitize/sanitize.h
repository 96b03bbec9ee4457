// Text made safe for one log line.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::sanitize {

// The URL's text form with every line feed and carriage return removed, so
// that a URL cannot start a forged log line. Percent-encoded line breaks
// ("%0A") stay.
inline std::string URL(std::string_view url_text) {
  std::string out;
  out.reserve(url_text.size());
  for (char c : url_text) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace quarnel::sanitize
