/*
 * Parses text into a URL, prints it back, resolves references and splits query strings. Parse
 * takes the scheme off the front, then the query off the end, then the authority, and what is left
 * becomes the path; ParseURL has cut off the fragment before that. Percent coding goes through
 * Unescape and Escape, which take a Mode and rely on ShouldEscape for the rules of each part. The
 * path is held twice, decoded in path and as written in raw_path: SetPath fills the pair and
 * EscapedPath chooses between them, so "/a%2Fb" survives a round trip.
 */
#include "internal/coreinternal/parseutils/url.h"

#include <fmt/format.h>

#include "internal/base/query_escape.h"

namespace quarnel::parseutils {

namespace {

enum class Mode { Path, Host, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepts; others fall through to the last line and give a
// meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The sub-delimiters and ':' (allowed unescaped both in a host and in a path).
bool IsSubDelimOrColon(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':': return true;
    default: return false;
  }
}

// Whether c must be percent-encoded in the given part.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host's extra characters are settled before the shared switch, so ':' stays bare here while
  // '/', '?' and '@' go on to be escaped.
  if (mode == Mode::Host) {
    if (IsSubDelimOrColon(c)) return false;
    switch (c) {
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        // An unescaped '?' would start the query; the others in this group can stand in a path.
        case Mode::Path: return c == '?';
        // These would end the userinfo early or, for ':', split the name from the password in the
        // wrong place.
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        case Mode::Host: return true;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Decodes percent escapes in every mode; the mode matters for "+" and for which bare characters a
// host may hold. "a+b" becomes "a b" as a query component and stays "a+b" elsewhere.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 equals the size, so the test fails before
      // s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
      continue;
    }
    // Bytes from 0x80 up skip this check, so UTF-8 host names pass through unchanged.
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return Error::New("invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

// The bytes a part keeps unescaped.
ByteSet Kept(Mode mode) {
  return ByteSet::Where([mode](unsigned char c) { return !ShouldEscape(static_cast<char>(c), mode); });
}

std::string Escape(std::string_view s, Mode mode) {
  // Indexed by the numeric value of Mode, so the entries must follow the enum's order. A new mode
  // needs an entry here and a case in ShouldEscape. The table is built once, on the first call.
  static const ByteSet kKept[] = {Kept(Mode::Path), Kept(Mode::Host), Kept(Mode::UserPassword),
                                  Kept(Mode::QueryComponent), Kept(Mode::Fragment)};
  return PercentEscape(s, kKept[static_cast<int>(mode)]);
}

// Whether s is a valid encoding of a path: reserved characters allowed in
// a path, unreserved characters and percent escapes only.
bool ValidEncodedPath(std::string_view s) {
  // '%' passes without a look at its digits; EscapedPath runs Unescape afterwards, which rejects a
  // broken escape.
  for (char c : s) {
    if (IsSubDelimOrColon(c)) continue;
    switch (c) {
      case '@':
      case '[':
      case ']':
      case '%': continue;
      default:
        if (ShouldEscape(c, Mode::Path)) return false;
    }
  }
  return true;
}

// Takes the port together with its colon. An empty string and a lone ":" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || IsSubDelimOrColon(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// Checks the port on the raw text, then decodes host and port as one string, as URL::host holds
// both. For "[::1]:80" only the text after the last ']' is tested, since the colons inside the
// brackets don't introduce a port.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::Host);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates the parts: "a@b@h" has userinfo "a@b" and host "h", and ValidUserinfo
  // lets the earlier '@' through.
  size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("invalid userinfo");
  UserInfo info;
  // Splitting comes before decoding, so an escaped colon stays in the name: "ann%3Ab:pw" gives
  // "ann:b" and "pw".
  size_t colon = userinfo.find(':');
  Result<std::string> name = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name.ok()) return name.error();
  info.username = std::move(*name);
  if (colon != std::string_view::npos) {
    Result<std::string> pw = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pw.ok()) return pw.error();
    info.password = std::move(*pw);
    // Tells "ann:@h" from "ann@h": the password is empty in both, but UserInfo::String writes the
    // colon only for the first.
    info.password_set = true;
  }
  u.user = std::move(info);
  return {};
}

Error SetPath(std::string_view raw, URL& u) {
  Result<std::string> path = Unescape(raw, Mode::Path);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  // "/p%20q" decodes to "/p q" and escapes back to the same text, so raw_path stays empty.
  // "/a%2Fb" decodes to "/a/b", which escapes differently, so the written form is kept.
  u.raw_path = Escape(u.path, Mode::Path) == raw ? std::string() : std::string(raw);
  return {};
}

// With via_request set, empty input and relative paths are refused, and "//x" without a scheme is
// read as a path rather than a host.
Result<URL> Parse(std::string_view raw, bool via_request) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  if (raw.empty() && via_request) return Error::New("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // The scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (char& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    // The first character that can't belong to a scheme ends the scan: in "a/b:c" that is '/', so
    // the later colon is not taken for a scheme separator.
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // "g:h" ends here with opaque "h"; path, host and user stay unset.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Error::New("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // The path must be taken before the next line shortens authority.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = ParseAuthority(authority, u)) return err;
  }
  if (Error err = SetPath(rest, u)) return err;
  return u;
}

// The input buffer is read from the left, a segment at a time, and written
// to the output, "." and ".." dropped and ".." taking the last output
// segment with it (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last = [&out] {
    size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Leaves the second "/" in place: with output "/a/b" and input "/../c", the input becomes
      // "/c" and the output "/a", giving "/a/c".
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      // The "/" left in the input is appended on the next pass, so "/a/b/.." ends as "/a/".
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Works on the escaped path, so a "%2F" is not mistaken for a separator while segments are
// dropped; SetPath then rebuilds path and raw_path together.
void SetResolvedPath(std::string_view escaped, URL& u) {
  std::string path = RemoveDotSegments(escaped);
  // Both paths were valid escapings, and so is what is left of them.
  if (SetPath(path, u)) u.path = path;
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL t = ref;
  if (!ref.scheme.empty()) {
    if (ref.opaque.empty()) SetResolvedPath(ref.EscapedPath(), t);
    return t;
  }
  t.scheme = base.scheme;
  if (!ref.host.empty() || ref.user) {
    SetResolvedPath(ref.EscapedPath(), t);
    return t;
  }
  t.host = base.host;
  t.user = base.user;
  t.opaque = base.opaque;
  // An opaque base has no path to merge with, so the result keeps its opaque part, and the
  // reference can change only the query and fragment.
  if (!base.opaque.empty()) {
    t.path.clear();
    t.raw_path.clear();
    if (ref.raw_query.empty() && !ref.force_query) {
      t.raw_query = base.raw_query;
      t.force_query = base.force_query;
    }
    return t;
  }
  const std::string ref_path = ref.EscapedPath();
  if (ref_path.empty()) {
    t.path = base.path;
    t.raw_path = base.raw_path;
    // force_query counts as a query of its own: the reference "?" replaces the base's query with
    // an empty one.
    if (ref.raw_query.empty() && !ref.force_query) {
      t.raw_query = base.raw_query;
      t.force_query = base.force_query;
    }
    return t;
  }
  if (ref_path[0] == '/') {
    SetResolvedPath(ref_path, t);
    return t;
  }
  // Merge: the base path up to its last "/", or "/" for a base with a
  // host and no path.
  const std::string base_path = base.EscapedPath();
  std::string merged;
  if (base_path.empty() && !base.host.empty()) {
    merged = "/" + ref_path;
  } else {
    size_t slash = base_path.rfind('/');
    // Base path "/b/c/d;p" with "../g" merges to "/b/c/../g", which resolves to "/b/g".
    merged = (slash == std::string::npos ? std::string() : base_path.substr(0, slash + 1)) + ref_path;
  }
  SetResolvedPath(merged, t);
  return t;
}

std::string UserInfo::String() const {
  std::string s = Escape(username, Mode::UserPassword);
  if (password_set) s += ":" + Escape(password, Mode::UserPassword);
  return s;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // In "[::1]:80" the ']' is at 4, so three characters from 1 give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  // A colon is cut off only when nothing but digits follows it; otherwise the text stays part of
  // the name.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    h = h.substr(end + 1);
    return h.size() > 1 && ValidOptionalPort(h) ? std::string(h.substr(1)) : std::string();
  }
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // path and raw_path are public and can be changed separately, so raw_path is used only if it
  // still decodes to path.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    Result<std::string> p = Unescape(raw_path, Mode::Path);
    if (p.ok() && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A", and the request target "*" would not print as it was read.
  if (path == "*") return "*";
  return Escape(path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += user->String() + "@";
      out += Escape(host, Mode::Host);
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host: "h" and "x" print as "h/x".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view seg = std::string_view(p).substr(0, p.find('/'));
      // "a:b" is written "./a:b", which ParseURL reads back as a path.
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::Fragment);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // The first '#' is found before anything else is parsed, so a '?' or ':' after it belongs to the
  // fragment.
  size_t hash = text.find('#');
  Result<URL> u = Parse(text.substr(0, hash), false);
  if (!u.ok() || hash == std::string_view::npos) return u;
  Result<std::string> frag = Unescape(text.substr(hash + 1), Mode::Fragment);
  if (!frag.ok()) return frag.error();
  u->fragment = std::move(*frag);
  return u;
}

Result<URL> ParseRequestURI(std::string_view text) { return Parse(text, true); }

std::pair<Values, Error> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw text, so an escaped "%3B" is accepted and decodes to ';'.
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    Result<std::string> key = Unescape(piece.substr(0, eq), Mode::QueryComponent);
    Result<std::string> value = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                                         Mode::QueryComponent);
    if (!key.ok() || !value.ok()) {
      // Only the first error is kept, and parsing goes on: "a=1&b=%zz&c" returns a and c along
      // with the error for "%zz".
      if (!first) first = key.ok() ? value.error() : key.error();
      continue;
    }
    // Repeated keys collect their values in order: "a=1&a=2" gives a the values "1" and "2". A
    // piece without "=" gets an empty value.
    values[*key].push_back(std::move(*value));
  }
  return {std::move(values), first};
}

}  // namespace quarnel::parseutils
