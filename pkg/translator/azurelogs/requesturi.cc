// The request URI of the access logs split into the components its attributes
// take, without building a whole URL (no copies where nothing is escaped).
#include <array>
#include <string>
#include <string_view>

#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {

namespace {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The ASCII bytes a host may hold as written (besides escapes); the bytes
// from 0x80 on pass too.
constexpr std::array<bool, 128> kHostBytes = [] {
  std::array<bool, 128> ok{};
  for (int c = 0; c < 128; ++c) ok[c] = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c));
  for (char c : std::string_view("!$&'()*+,;=:[]<>\"-_.~")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

// The bytes userinfo may hold ("%" for escapes).
constexpr std::array<bool, 128> kUserinfoBytes = [] {
  std::array<bool, 128> ok{};
  for (int c = 0; c < 128; ++c) ok[c] = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c));
  for (char c : std::string_view("!$&'()*+,;=:-._~%@")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

Error BadEscape(std::string_view s, size_t i) { return Error::New("invalid URL escape " + Quote(s.substr(i, 3))); }

// The percent escapes of s decoded: s itself when it has none, else its
// decoding appended to buf (whose room is reserved: the views into it
// stay valid).
Error Unescape(std::string_view s, bool host, std::string& buf, std::string_view& out) {
  size_t i = 0;
  if (!host) {
    i = s.find('%');
    if (i == std::string_view::npos) {
      out = s;
      return {};
    }
  } else {
    for (; i < s.size() && s[i] != '%'; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80 && !kHostBytes[c]) {
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
    }
    if (i == s.size()) {
      out = s;
      return {};
    }
  }
  const size_t start = buf.size();
  buf.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return BadEscape(s, i);
      buf.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !kHostBytes[static_cast<unsigned char>(c)]) {
      return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    buf.push_back(c);
  }
  out = std::string_view(buf).substr(start);
  return {};
}

// Only whether the escapes of s are well formed.
Error CheckEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return BadEscape(s, i);
  }
  return {};
}

// Empty, or ":" and digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The port of a decoded host ("name:port", "[v6]:port").
std::string_view PortOf(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    const size_t end = h.find(']');
    if (end == std::string_view::npos) return {};
    h = h.substr(end + 1);
    return h.size() > 1 && ValidOptionalPort(h) ? h.substr(1) : std::string_view();
  }
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  return h.substr(colon + 1);
}

Error SplitAuthority(std::string_view authority, URIComponents& out, std::string& buf) {
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    if (std::string_view colon_port = host.substr(i + 1); !ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (std::string_view colon_port = host.substr(i); !ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
  }
  std::string_view decoded;
  if (Error err = Unescape(host, true, buf, decoded)) return err;
  out.port = PortOf(decoded);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || !kUserinfoBytes[b]) return Error::New("invalid userinfo");
  }
  const size_t colon = userinfo.find(':');
  if (Error err = CheckEscapes(userinfo.substr(0, colon))) return err;
  if (colon != std::string_view::npos) return CheckEscapes(userinfo.substr(colon + 1));
  return {};
}

// All of the URI but its fragment.
Error SplitReference(std::string_view raw, URIComponents& out, std::string& buf) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  if (raw == "*") {
    out.path = raw;
    return {};
  }
  // The scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      const std::string_view scheme = raw.substr(0, i);
      bool upper = false;
      for (char ch : scheme) upper |= ch >= 'A' && ch <= 'Z';
      if (upper) {
        const size_t start = buf.size();
        for (char ch : scheme) buf.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
        out.scheme = std::string_view(buf).substr(start);
      } else {
        out.scheme = scheme;
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    // A lone "?" at the end leaves an empty query.
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!out.scheme.empty()) return {};  // opaque: no host, no path
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = SplitAuthority(authority, out, buf)) return err;
  }
  return Unescape(rest, false, buf, out.path);
}

}  // namespace

Error SplitRequestURI(std::string_view uri, URIComponents& out, std::string& buf) {
  out = {};
  buf.clear();
  // The decoded components are no longer than the disjoint ones they come from.
  buf.reserve(uri.size());
  const size_t hash = uri.find('#');
  if (Error err = SplitReference(uri.substr(0, hash), out, buf)) return err;
  if (hash == std::string_view::npos) return {};
  return Unescape(uri.substr(hash + 1), false, buf, out.fragment);
}

}  // namespace quarnel::azurelogs
