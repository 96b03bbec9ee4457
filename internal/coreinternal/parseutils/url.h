// URLs and URL queries (RFC 3986), for the URI parsers of logs and the
// transformation functions.
//
//   Result<URL> u = ParseURL("https://ann:pw@example.com:8080/p%20q?x=1#frag");
//   u->Hostname()     // "example.com"
//   u->path           // "/p q" (decoded); EscapedPath() "/p%20q"
//   u->String()       // the URL written out again
//
// Errors name the failing part: "invalid URL escape \"%zz\"",
// "invalid port \":x\" after host", "missing protocol scheme",
// "invalid control character in URL", "invalid URI for request",
// "first path segment in URL cannot contain colon",
// "invalid semicolon separator in query".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::parseutils {

struct UserInfo {
  std::string username{};
  std::string password{};
  bool password_set = false;
  // "name" or "name:password", escaped.
  std::string String() const;
};

struct URL {
  std::string scheme{};  // lower case
  std::string opaque{};  // the rest of "scheme:rest" when rest has no leading "/"
  std::optional<UserInfo> user{};
  std::string host{};      // host or host:port, brackets of an IPv6 literal kept
  std::string path{};      // decoded
  std::string raw_path{};  // the path as written, when it differs from the default escaping
  bool force_query = false;
  std::string raw_query{};  // without the "?"
  std::string fragment{};   // decoded, without the "#"

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The path as written when that is a valid encoding of it, else escaped.
  std::string EscapedPath() const;
  std::string String() const;
};

// A URL reference: absolute or relative, with an optional fragment.
Result<URL> ParseURL(std::string_view text);
// A request target: an absolute URI or an absolute path; no fragment is
// split off ("#" stays part of the path or query).
Result<URL> ParseRequestURI(std::string_view text);

// The target of the reference ref read against the absolute URL base
// (RFC 3986 section 5.2): a ref with a scheme or host stands alone; an empty
// path keeps the base's path (and its query when ref has none); a path
// without a leading "/" replaces the base path's last segment ("es/" keeps
// the whole base path "/es/", the base path "/es" loses "es"). Dot segments
// are removed; the fragment is always ref's.
//   ResolveReference(http://h/es/, _cluster/health)  // http://h/es/_cluster/health
//   ResolveReference(http://h/es, _cluster/health)   // http://h/_cluster/health
URL ResolveReference(const URL& base, const URL& ref);

// Query values by key, in order of appearance.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Pairs separated by "&", key and value by the first "="; "+" and percent
// escapes decoded. A ";" or a bad escape is an error (the pairs that parsed
// are still in the map).
std::pair<Values, Error> ParseQuery(std::string_view query);

}  // namespace quarnel::parseutils
