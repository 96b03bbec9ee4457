/*
 * Renders lists of texts for messages, either bare or quoted and escaped to ASCII, and logs which
 * texts changed between two versions of a list. The quoted form sends each element through one
 * escaper that walks the bytes and decodes UTF-8 by hand. The log entry pairs the lists by index
 * and is left out when no pair differs.
 */
#include "tsl/collection.h"

#include <cstdio>

namespace quarnel::tsl::internal {

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

namespace {

// A double-quoted text with every character outside printable ASCII escaped.
std::string QuoteAscii(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      // Quote wraps its result in quotes, so the first and last characters are cut off to leave
      // just the escape.
      std::string q = Quote(std::string_view(&s[i], 1));  // \n, \t, \x01 ...
      out += q.substr(1, q.size() - 2);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its code point, or the byte when it is invalid.
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    uint32_t cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0fu) : (c & 0x1fu);
    bool ok = len != 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // Only the lead byte is consumed, so after a truncated or broken sequence the next byte is
    // judged by itself.
    if (!ok) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    std::snprintf(buf, sizeof buf, cp > 0xffff ? "\\U%08x" : "\\u%04x", cp);
    out += buf;
    i += static_cast<size_t>(len);
  }
  return out + "\"";
}

}  // namespace

std::string QuotedListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += QuoteAscii(v[i]);
  }
  out += ']';
  return out;
}

void LogModifiedPaths(const Logger& logger, const std::vector<std::string>& original,
                      const std::vector<std::string>& modified) {
  Plain::Map values;
  for (size_t i = 0; i < original.size() && i < modified.size(); ++i) {
    if (original[i] == modified[i]) continue;
    std::string key = "[";
    key += std::to_string(i);
    key += ']';
    values[key] = Plain(Plain::Map{{"original", original[i]}, {"modified", modified[i]}});
  }
  if (values.empty()) return;
  logger.Info("one or more paths were modified to include their context prefix, please rewrite them accordingly",
              {{"values", Plain(std::move(values))}});
}

}  // namespace quarnel::tsl::internal
