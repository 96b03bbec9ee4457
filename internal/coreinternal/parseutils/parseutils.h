// Text-splitting routines of the CSV, key-value and URI log parsers and
// their transformation functions.
//
//   ReadCSVRow("aa,b\nb,cc,d\nd,ee", U',', false)   // {"aa", "b\nb", "cc", "d\nd", "ee"}
//   SplitString("a=1 b='x y'", " ")                  // {"a=1", "b=x y"}
//   ParseKeyValuePairs({"a=1", "b = 2"}, "=")        // {a: "1", b: "2"}
//   ParseURI("https://h:8080/p?x=1", false)          // scheme, host, port, path, query
//
// Errors: "read csv line: <reader error>", "no csv lines found",
// "wrong number of fields: expected 2, found 3",
// "never reached the end of a quoted value",
// "cannot split \"c\" into 2 items, got 1 item(s)" (one per pair, joined
// with "; "), and the URL and query parsers' errors (url.h) unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::parseutils {

// Reads one CSV row that may span several lines (RFC 4180 quoting; any
// number of fields per record; leading spaces kept; with lazy quotes a
// quote may stand inside an unquoted field and need not be doubled inside a
// quoted one). The records are joined: each later record's first field
// continues the last field after a line feed.
Result<std::vector<std::string>> ReadCSVRow(std::string_view row, char32_t delimiter, bool lazy_quotes);

// Header i to field i (text); a repeated header keeps the later field.
Result<Plain::Map> MapCSVHeaders(const std::vector<std::string>& headers, const std::vector<std::string>& fields);

// Splits on the delimiter outside single or double quotes, dropping the
// quotes and empty pieces; a backslash keeps the next character (quote
// included) in the piece and is kept itself. The delimiter is not empty.
Result<std::vector<std::string>> SplitString(std::string_view text, std::string_view delimiter);

// "key<delimiter>value" pieces into a map, both sides trimmed of white
// space; a later key replaces an earlier one. Pairs without the delimiter
// are skipped with an error each; the map of the good pairs comes back
// with the joined error.
std::pair<Plain::Map, Error> ParseKeyValuePairs(const std::vector<std::string>& pairs, std::string_view delimiter);

// Breaks a URI into named parts: "?a=1" gives only "query"; the plain form
// "scheme", "user", "host", "port", "path", "query"; the semantic form the
// "url.*" names (url.original, url.domain, url.scheme, url.path, url.port
// as an integer, url.fragment, url.user_info, url.username, url.password,
// url.query, url.extension). "query" is a map of key to the list of its
// values.
Result<Plain::Map> ParseURI(std::string_view text, bool semantic);

}  // namespace quarnel::parseutils
