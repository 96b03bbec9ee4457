// The text parsing converters: JSON documents, key-value pairs, CSV rows,
// integers in a base, URLs and user agents into values, and maps back into
// key-value text.
//
// Constructors (each returns a new factory):
//   NewParseJSONFactory, NewParseKeyValueFactory, NewParseCSVFactory,
//   NewParseIntFactory, NewURLFactory, NewUserAgentFactory,
//   NewToKeyValueStringFactory
//
// ParseJSON, ParseKeyValue and ParseCSV give new attribute maps (ParseJSON
// an attribute slice for an array); URL and UserAgent plain maps. JSON is
// read with simdjson, nested at most kMaxValueDepth levels
// (parse_limits.h); every number becomes a double.
//
// Build errors: "delimiter cannot be set to an empty string", "pair
// delimiter cannot be set to an empty string", "pair delimiter \" \" cannot
// be equal to delimiter \" \"", "invalid arguments: delimiter must be a
// single character" (and header_delimiter), "unknown mode: X". Call errors:
// as each function below says, and the getters' errors unchanged unless
// wrapped there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace parsefuncs {

// A new map or slice from a JSON object or array; the reader's error
// ("json: ..."), "could not convert parsed value of type string to JSON
// object" for another top-level value, or the depth error.
Result<Val> ParseJSON(const Text& text);
// What the calling thread's JSON reader holds: after a call it is back
// under 256 KiB whatever the size of the text.
size_t JsonReaderCapacity();

// The delimiters of ParseKeyValue and ToKeyValueString, checked.
struct KeyValueDelimiters {
  std::string delimiter = "=";
  std::string pair_delimiter = " ";
};
Result<KeyValueDelimiters> NewKeyValueDelimiters(const std::optional<std::string>& delimiter,
                                                 const std::optional<std::string>& pair_delimiter);
// "cannot parse from empty target", "splitting source \"x\" into pairs
// failed: ...", "failed to split pairs into key-values: ...".
Result<Val> ParseKeyValue(const KeyValueDelimiters& d, std::string_view text);
// Entries in the map's order, or by key when sorted.
Result<Val> ToKeyValueString(const KeyValueDelimiters& d, bool sort, const tcommon::Map& m);

enum class CSVMode { Strict, LazyQuotes, IgnoreQuotes };
struct CSVOptions {
  char32_t delimiter = U',';
  char32_t header_delimiter = U',';
  CSVMode mode = CSVMode::Strict;
};
Result<CSVOptions> NewCSVOptions(const std::optional<std::string>& delimiter,
                                 const std::optional<std::string>& header_delimiter,
                                 const std::optional<std::string>& mode);
// "headers must not be an empty string", the row reader's errors, "map csv
// headers: ...".
Result<Val> ParseCSV(const CSVOptions& o, std::string_view row, std::string_view header);

// "invalid target value for ParseInt function, target cannot be empty",
// "invalid base value: -1 for ParseInt function, base cannot be negative",
// `strconv.ParseInt: parsing "x": invalid syntax` (value out of range,
// invalid base 1).
Result<Val> ParseInt(std::string_view text, int64_t base);

// "url cannot be empty", or the URL parser's errors.
Result<Val> ParseURL(const Text& text);

// The user-agent rules (shared, compiled once) behind a bounded cache of
// recent results, one per call site: at most 256 texts of at most 4 KiB
// (longer ones are parsed every time).
class UserAgentParser {
 public:
  virtual ~UserAgentParser() = default;
  virtual Val Parse(std::string_view text) const = 0;
  // How many results the cache holds.
  virtual size_t Cached() const = 0;
};
std::shared_ptr<const UserAgentParser> NewUserAgentParser();

const std::vector<ParamSpec>& ParseJSONParams();
const std::vector<ParamSpec>& ParseKeyValueParams();
const std::vector<ParamSpec>& ParseCSVParams();
const std::vector<ParamSpec>& ParseIntParams();
const std::vector<ParamSpec>& URLParams();
const std::vector<ParamSpec>& UserAgentParams();
const std::vector<ParamSpec>& ToKeyValueStringParams();

}  // namespace parsefuncs

template <class K>
FactoryPtr<K> NewParseJSONFactory() {
  return OneGetterFactory<K, Text>("ParseJSON", parsefuncs::ParseJSONParams(), &parsefuncs::ParseJSON);
}

template <class K>
FactoryPtr<K> NewURLFactory() {
  return OneGetterFactory<K, Text>("URL", parsefuncs::URLParams(), &parsefuncs::ParseURL);
}

template <class K>
FactoryPtr<K> NewParseKeyValueFactory() {
  const auto& params = parsefuncs::ParseKeyValueParams();
  return NewFactory<K>("ParseKeyValue", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "ParseKeyValue")) return e;
    auto g = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    auto d = parsefuncs::NewKeyValueDelimiters(a->GetOptional<std::string>(1), a->GetOptional<std::string>(2));
    if (!d.ok()) return d.error();
    return ExprFunc<K>([g, d = std::move(*d)](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = g->Get(c, t);
      if (!s.ok()) return s.error();
      return parsefuncs::ParseKeyValue(d, s->View());
    });
  });
}

template <class K>
FactoryPtr<K> NewToKeyValueStringFactory() {
  const auto& params = parsefuncs::ToKeyValueStringParams();
  return NewFactory<K>(
      "ToKeyValueString", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, params, "ToKeyValueString")) return e;
        auto g = a->Get<std::shared_ptr<const PMapGetter<K>>>(0);
        auto d = parsefuncs::NewKeyValueDelimiters(a->GetOptional<std::string>(1), a->GetOptional<std::string>(2));
        if (!d.ok()) return d.error();
        bool sort = a->GetOptional<bool>(3).value_or(false);
        return ExprFunc<K>([g, d = std::move(*d), sort](const Context& c, K* t) -> Result<Val> {
          Result<PMapRef> m = g->Get(c, t);
          if (!m.ok()) return m.error();
          return parsefuncs::ToKeyValueString(d, sort, m->Map());
        });
      });
}

template <class K>
FactoryPtr<K> NewParseCSVFactory() {
  const auto& params = parsefuncs::ParseCSVParams();
  return NewFactory<K>("ParseCSV", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "ParseCSV")) return e;
    auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    auto header = a->Get<std::shared_ptr<const StringGetter<K>>>(1);
    auto o = parsefuncs::NewCSVOptions(a->GetOptional<std::string>(2), a->GetOptional<std::string>(3),
                                       a->GetOptional<std::string>(4));
    if (!o.ok()) return o.error();
    return ExprFunc<K>([target, header, o = *o](const Context& c, K* t) -> Result<Val> {
      Result<Text> row = target->Get(c, t);
      if (!row.ok()) return Errorf("error getting value for target in ParseCSV: {}", row.error());
      Result<Text> names = header->Get(c, t);
      if (!names.ok()) return Errorf("error getting value for header in ParseCSV: {}", names.error());
      return parsefuncs::ParseCSV(o, row->View(), names->View());
    });
  });
}

template <class K>
FactoryPtr<K> NewParseIntFactory() {
  const auto& params = parsefuncs::ParseIntParams();
  return NewFactory<K>("ParseInt", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "ParseInt")) return e;
    auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    auto base = a->Get<std::shared_ptr<const IntGetter<K>>>(1);
    return ExprFunc<K>([target, base](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = target->Get(c, t);
      if (!s.ok()) return s.error();
      if (s->View().empty()) return parsefuncs::ParseInt("", 0);
      Result<int64_t> b = base->Get(c, t);
      if (!b.ok()) return b.error();
      return parsefuncs::ParseInt(s->View(), *b);
    });
  });
}

template <class K>
FactoryPtr<K> NewUserAgentFactory() {
  const auto& params = parsefuncs::UserAgentParams();
  return NewFactory<K>("UserAgent", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "UserAgent")) return e;
    auto g = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    return ExprFunc<K>([g, p = parsefuncs::NewUserAgentParser()](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = g->Get(c, t);
      if (!s.ok()) return s.error();
      return p->Parse(s->View());
    });
  });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kParsingDocs[] = {
    {"ParseJSON", "Parses a JSON object into a map (an array into a list); numbers become doubles.",
     R"(ParseJSON("{\"id\": 7, \"ok\": true}"))", R"({"id":7,"ok":true})"},
    {"ParseKeyValue", R"(Parses key=value pairs (delimiters "=" and " " by default) into a map.)",
     "ParseKeyValue(body)", R"({"action":"login","user":"ann"})"},
    {"ParseCSV", "Parses one CSV row into a map keyed by the header's names.", R"(ParseCSV("ann,42", "name,age"))",
     R"({"age":"42","name":"ann"})"},
    {"ParseInt", "Parses a text as an integer in the base (2 to 36, or 0: by its prefix).", R"(ParseInt("ff", 16))",
     "255"},
    {"URL", "Splits a URL into a map of its parts (url.scheme, url.domain, url.path ...).",
     R"(URL("https://example.com:8443/search?q=1"))",
     R"({"url.domain":"example.com","url.original":"https://example.com:8443/search?q=1","url.path":"/search","url.port":8443,"url.query":"q=1","url.scheme":"https"})"},
    {"UserAgent", "Reads a User-Agent text into a map (user_agent.name, user_agent.version, user_agent.original).",
     R"(UserAgent("curl/8.5.0"))",
     R"({"os.name":"Other","user_agent.name":"curl","user_agent.original":"curl/8.5.0","user_agent.version":"8.5.0"})"},
    {"ToKeyValueString", R"(A map as key=value text (delimiters "=" and " " by default), sorted by key when asked.)",
     R"(ToKeyValueString(attributes["http"], "=", " ", true))", R"("method=GET status=200")"},
};

}  // namespace quarnel::tsl::tslfuncs
