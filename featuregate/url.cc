#include "featuregate/url.h"

namespace quarnel::featuregate {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  std::string_view rest = text.substr(0, text.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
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
    std::string_view authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : rest.find('/', 2) - 2);
    std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                                 ? 0
                                                 : authority.rfind('@') + 1);
    size_t port_colon = host.rfind(':');
    size_t bracket = host.rfind(']');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      std::string_view port = host.substr(port_colon + 1);
      for (char c : port) {
        if (!IsDigit(c)) return fail("invalid port " + Quote(host.substr(port_colon)) + " after host");
      }
    }
  }
  return {};
}

}  // namespace quarnel::featuregate
