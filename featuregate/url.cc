/*
 * Checks a URL reference without building a parsed form: each step narrows a view of the text and
 * the first fault found is returned. Escapes and control characters are checked over the whole
 * text first, and later steps rely on that. Fragment and query are then cut off, followed by the
 * scheme, and what remains is examined only if it starts with an authority.
 */
#include "featuregate/url.h"

namespace quarnel::featuregate {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostPunct(char c) { return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos; }

}  // namespace

Error ParseURL(std::string_view text) {
  auto fail = [&](std::string reason) { return Errorf("parse {}: {}", Quote(text), reason); };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return fail("invalid control character in URL");
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return fail("invalid URL escape " + Quote(text.substr(i, std::min<size_t>(3, text.size() - i))));
      }
    }
  }
  // Cutting the fragment first keeps a "?" inside it from counting as a query; when a mark is
  // absent, npos keeps the whole text.
  std::string_view rest = text.substr(0, text.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // Only a colon before the first slash can end a scheme: "a/b:c" is a relative path, and in
  // "//h:80" the colon belongs to the port.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return fail("missing protocol scheme");
    if (!IsAlpha(rest[0])) return fail("first path segment in URL cannot contain colon");
    for (size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    size_t end = rest.find('/', 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    // The last "@" ends the user information, so "a@b@h" has host "h".
    size_t at = authority.rfind('@');
    std::string_view host = authority.substr(at == std::string_view::npos ? 0 : at + 1);
    std::string_view port;  // ":digits" or empty
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = host.substr(close + 1);
      if (!port.empty() && port[0] != ':') return fail("invalid port " + Quote(port) + " after host");
      // For "[::1]:80" close is 4, leaving host "::1" and port ":80". Brackets are handled first
      // because the address has colons of its own.
      host = host.substr(1, close - 1);
    } else if (size_t port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
      port = host.substr(port_colon);
      host = host.substr(0, port_colon);
    }
    // Skips the colon; a bare ":" with no digits passes.
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (!IsDigit(c)) return fail("invalid port " + Quote(port) + " after host");
    }
    for (size_t i = 0; i < host.size(); ++i) {
      auto c = static_cast<unsigned char>(host[i]);
      // A host name holds letters, digits, "-._~", the sub-delimiters and
      // any non-ASCII byte; other ASCII characters cannot be escaped there.
      if (c >= 0x80 || IsAlpha(char(c)) || IsDigit(char(c)) || IsHostPunct(char(c))) continue;
      if (c == '%') {
        // Only escapes of non-ASCII bytes, and "%25" before a zone, may
        // stand in a host (the escape itself was checked above).
        std::string_view esc = host.substr(i, 3);
        // A first hex digit of 8 or more means a byte of at least 0x80: "%C3" passes, "%41" does
        // not. After continue, the two hex digits are visited as ordinary host characters.
        bool high = esc.size() == 3 && std::string_view("89abcdefABCDEF").find(esc[1]) != std::string_view::npos;
        if (esc == "%25" || high) continue;
        return fail("invalid URL escape " + Quote(host.substr(i, 3)));
      }
      return fail("invalid character " + Quote(host.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

}  // namespace quarnel::featuregate
