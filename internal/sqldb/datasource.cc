/*
 * Turns the data source strings of MySQL, SQL Server and TDS into one common form, ConnParts, or
 * an error that starts with the driver's name. The two URL forms share ParseUrl, which fills user,
 * password, host and port and leaves it to the caller to decide what the path and the query mean.
 * MySQL's form and the ADO form have parsers of their own, built on the same helpers for ports,
 * hosts and parameters. Separators are found before escapes are decoded, so an escaped separator
 * stays part of its value.
 */
#include "internal/sqldb/datasource.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/ascii.h"
#include "internal/base/hex.h"

namespace quarnel::sqldb {
namespace {

// A port: decimal digits, 0 to 65535.
Result<int> ParsePort(std::string_view driver, std::string_view text) {
  int port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it cannot use, so the end check turns away text such
  // as "80x". It also accepts a minus sign, hence the lower bound.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port < 0 || port > 65535) {
    return Errorf("{}: invalid port {}", driver, Quote(text));
  }
  return port;
}

// key=value pairs joined by "&", each side percent-decoded; a repeated key
// keeps its first value.
Result<std::map<std::string, std::string>> ParseQuery(std::string_view driver, std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves on before the pair is examined, so that skipping an empty pair, as in "a=1&&b=2",
    // still makes progress.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A pair without "=" is a key with an empty value. Only the first "=" splits, so "a=b=c" gives
    // a the value "b=c". A "+" means a space here, unlike in the user, password and path.
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) return Errorf("{}: invalid escape in parameters", driver);
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// Splits "user[:password]" (percent-decoded).
Error ParseUserInfo(std::string_view driver, std::string_view info, ConnParts& parts, bool decode) {
  // The first colon separates, so a password may contain colons: "app:a:b" gives the user app and
  // the password "a:b".
  const size_t colon = info.find(':');
  std::string_view user = info.substr(0, colon);
  std::string_view pass = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  // MySQL passes false: its user and password are taken literally, and a "%" in them stands for
  // itself.
  if (!decode) {
    parts.user = std::string(user);
    parts.password = std::string(pass);
    return {};
  }
  auto u = PercentDecode(user, false);
  auto p = PercentDecode(pass, false);
  if (!u.ok() || !p.ok()) return Errorf("{}: invalid escape in user or password", driver);
  parts.user = std::move(*u);
  parts.password = std::move(*p);
  return {};
}

// "host[:port]" or "[v6]:port".
Error ParseHostPort(std::string_view driver, std::string_view hp, ConnParts& parts) {
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return Errorf("{}: missing ']' in host", driver);
    // For "[::1]:5432" the bracket closes at index 4, so three characters from index 1 give "::1",
    // and ":5432" remains for the port.
    parts.host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    // Without a port, parts.port stays as the caller left it, as it does for a plain host below.
    if (rest.empty()) return {};
    if (rest.front() != ':') return Errorf("{}: invalid host {}", driver, Quote(hp));
    auto port = ParsePort(driver, rest.substr(1));
    if (!port.ok()) return port.error();
    parts.port = *port;
    return {};
  }
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = std::string(hp);
    return {};
  }
  parts.host = std::string(hp.substr(0, colon));
  // A colon with nothing after it is an error, since ParsePort refuses empty text.
  auto port = ParsePort(driver, hp.substr(colon + 1));
  if (!port.ok()) return port.error();
  parts.port = *port;
  return {};
}

// scheme://[userinfo@]host[:port][/path][?query]; path without its "/".
struct Url {
  std::string path;
  std::map<std::string, std::string> query;
};

// Writes user, password, host and port straight into parts. On failure parts may be partly filled,
// so callers must return the error and not use it.
Result<Url> ParseUrl(std::string_view driver, std::string_view text, std::string_view scheme, ConnParts& parts) {
  if (text.substr(0, scheme.size()) != scheme) return Errorf("{}: the data source must start with {}", driver, scheme);
  std::string_view rest = text.substr(scheme.size());
  Url url;
  // The query is cut off first, so an "@" or "/" in a parameter value is not taken for a
  // separator.
  const size_t qm = rest.find('?');
  if (qm != std::string_view::npos) {
    auto q = ParseQuery(driver, rest.substr(qm + 1));
    if (!q.ok()) return q.error();
    url.query = std::move(*q);
    rest = rest.substr(0, qm);
  }
  // The user info is removed before the path is looked for, so a raw "/" in a password stays
  // there: "app:a/b@db1:1433/sales" leaves "db1:1433/sales".
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    if (Error err = ParseUserInfo(driver, rest.substr(0, at), parts, true)) return err;
    rest = rest.substr(at + 1);
  }
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    auto path = PercentDecode(rest.substr(slash + 1), false);
    if (!path.ok()) return Errorf("{}: invalid escape in path", driver);
    url.path = std::move(*path);
    rest = rest.substr(0, slash);
  }
  if (Error err = ParseHostPort(driver, rest, parts)) return err;
  return url;
}

// Strips spaces and tabs only; other white space such as a newline stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// server=host[\instance][,port]
Error ParseServer(std::string_view value, ConnParts& parts) {
  std::string_view v = value;
  if (v.substr(0, 4) == "tcp:") v.remove_prefix(4);
  // The port comes last and is cut off before the instance is looked for: "tcp:db1\main,1433"
  // gives port 1433, then instance main, then host db1.
  const size_t comma = v.find(',');
  if (comma != std::string_view::npos) {
    auto port = ParsePort("sqlserver", Trim(v.substr(comma + 1)));
    if (!port.ok()) return port.error();
    parts.port = *port;
    v = v.substr(0, comma);
  }
  const size_t bs = v.find('\\');
  if (bs != std::string_view::npos) {
    parts.instance = std::string(v.substr(bs + 1));
    v = v.substr(0, bs);
  }
  parts.host = std::string(v);
  return {};
}

// The ADO form: key=value pairs separated by ";", values optionally quoted
// in braces or double quotes (a doubled closing quote stands for one).
Result<ConnParts> ParseAdo(std::string_view text) {
  ConnParts parts;
  // Each round moves i past one pair: the key and its "=", the value, then the ";" if there is
  // one.
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      // Blank text after the last ";" is allowed and ends the list.
      if (Trim(text.substr(i)).empty()) break;
      return Error::New("sqlserver: a key without '=' in the data source");
    }
    // Lower case makes the comparisons below ignore case; keys that end up in params are stored in
    // this form too.
    const std::string key = AsciiLower(Trim(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && (text[i] == '{' || text[i] == '"')) {
      const char close = text[i] == '{' ? '}' : '"';
      ++i;
      bool ended = false;
      while (i < text.size()) {
        if (text[i] == close) {
          // A doubled closing quote adds one and reading goes on, while a single one ends the
          // value: "{a}}b;c}" yields "a}b;c". The ";" inside the quotes does not separate.
          if (i + 1 < text.size() && text[i + 1] == close) {
            value += close;
            i += 2;
            continue;
          }
          ++i;
          ended = true;
          break;
        }
        value += text[i++];
      }
      if (!ended) return Error::New("sqlserver: unterminated quoted value in the data source");
      // Only blanks may stand between the closing quote and the next ";".
      while (i < text.size() && text[i] != ';') {
        if (text[i] != ' ' && text[i] != '\t') return Error::New("sqlserver: text after a quoted value");
        ++i;
      }
    } else {
      const size_t semi = text.find(';', i);
      value = std::string(Trim(text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      i = semi == std::string_view::npos ? text.size() : semi;
    }
    if (i < text.size() && text[i] == ';') ++i;
    if (key.empty()) return Error::New("sqlserver: an empty key in the data source");
    if (key == "server" || key == "data source" || key == "address" || key == "addr") {
      if (Error err = ParseServer(value, parts)) return err;
    } else if (key == "port") {
      auto port = ParsePort("sqlserver", value);
      if (!port.ok()) return port.error();
      parts.port = *port;
    } else if (key == "user id" || key == "uid" || key == "user") {
      parts.user = value;
    } else if (key == "password" || key == "pwd") {
      parts.password = value;
    } else if (key == "database" || key == "initial catalog") {
      parts.database = value;
    } else {
      // emplace keeps the first value of a repeated parameter, while user, password and database
      // above take the last.
      parts.params.emplace(key, value);
    }
  }
  return parts;
}

// Names are matched exactly, case included. A parameter added here is accepted with any value
// unless CheckMysqlParams also tests it.
const std::set<std::string, std::less<>>& MysqlKeys() {
  static const std::set<std::string, std::less<>> keys{"allowCleartextPasswords",
                                                       "charset",
                                                       "parseTime",
                                                       "readTimeout",
                                                       "timeout",
                                                       "tls",
                                                       "tlsCA",
                                                       "tlsCert",
                                                       "tlsKey",
                                                       "writeTimeout"};
  return keys;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 reaches it, so it fails.
      if (i + 2 >= text.size()) return Error::New("invalid URL escape");
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape");
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own increment then passes the "%"
      // and the line below the two digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first fault in key order, since the map is sorted. An empty map passes.
Error CheckMysqlParams(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) {
    if (!MysqlKeys().contains(k)) return Errorf("mysql: unknown parameter {}", Quote(k));
    if (k == "tls" && v != "true" && v != "false" && v != "skip-verify" && v != "preferred") {
      return Errorf("mysql: invalid tls value {} (true, false, skip-verify or preferred)", Quote(v));
    }
    if ((k == "parseTime" || k == "allowCleartextPasswords") && v != "true" && v != "false") {
      return Errorf("mysql: invalid {} value {}", k, Quote(v));
    }
  }
  return {};
}

Result<ConnParts> ParseMysqlDataSource(std::string_view text) {
  ConnParts parts;
  // The last slash is used because a socket path has slashes of its own: "unix(/tmp/db.sock)/shop"
  // splits into "unix(/tmp/db.sock)" and "shop".
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return Error::New("mysql: invalid data source: missing the slash before the database");
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);
  const size_t qm = tail.find('?');
  parts.database = std::string(tail.substr(0, qm));
  if (qm != std::string_view::npos) {
    auto q = ParseQuery("mysql", tail.substr(qm + 1));
    if (!q.ok()) return q.error();
    parts.params = std::move(*q);
  }
  // The address: what follows the last "@" that is before the protocol.
  size_t at = std::string_view::npos;
  // Searching only before the parenthesis keeps an "@" in a socket path from being taken as the
  // separator. Taking the last one lets a password contain it: "app:a@b@tcp(db1:3306)" gives the
  // password "a@b".
  const size_t paren = head.find('(');
  const std::string_view before = paren == std::string_view::npos ? head : head.substr(0, paren);
  at = before.rfind('@');
  std::string_view addr = head;
  if (at != std::string_view::npos) {
    if (Error err = ParseUserInfo("mysql", head.substr(0, at), parts, false)) return err;
    addr = head.substr(at + 1);
  }
  if (addr.empty() || addr == "tcp") {
    parts.host = "127.0.0.1";
    parts.port = 3306;
  } else if (addr.substr(0, 4) == "tcp(" && addr.back() == ')') {
    // Drops the four characters of "tcp(" and the final ")", hence size - 5.
    std::string_view hp = addr.substr(4, addr.size() - 5);
    if (Error err = ParseHostPort("mysql", hp, parts)) return err;
    if (parts.host.empty()) parts.host = "127.0.0.1";
    // A port written as 0 is replaced as well, not just a missing one.
    if (parts.port == 0) parts.port = 3306;
  } else if (addr.substr(0, 5) == "unix(" && addr.back() == ')') {
    // The "unix(...)" wrapper stays in host, which keeps a socket path distinguishable from a host
    // name. No port is set.
    parts.host = "unix(" + std::string(addr.substr(5, addr.size() - 6)) + ")";
  } else {
    return Errorf("mysql: invalid address {} (tcp(host:port) or unix(path))", Quote(addr));
  }
  if (Error err = CheckMysqlParams(parts.params)) return err;
  return parts;
}

Result<ConnParts> ParseSqlServerDataSource(std::string_view text) {
  // Text without this exact prefix is read as the ADO form, which has no prefix of its own.
  if (text.substr(0, 12) != "sqlserver://") return ParseAdo(text);
  ConnParts parts;
  auto url = ParseUrl("sqlserver", text, "sqlserver://", parts);
  if (!url.ok()) return url.error();
  // Here the URL path names the instance and the database comes from the query, whereas
  // ParseTdsDataSource takes the path as the database.
  parts.instance = url->path;
  for (auto& [k, v] : url->query) {
    if (k == "database") {
      parts.database = v;
    } else {
      parts.params.emplace(k, v);
    }
  }
  return parts;
}

Result<ConnParts> ParseTdsDataSource(std::string_view text) {
  ConnParts parts;
  auto url = ParseUrl("tds", text, "tds://", parts);
  if (!url.ok()) return url.error();
  parts.database = url->path;
  // No parameter is singled out: a "database" in the query stays in params and does not replace
  // the path.
  parts.params = std::move(url->query);
  return parts;
}

}  // namespace quarnel::sqldb
