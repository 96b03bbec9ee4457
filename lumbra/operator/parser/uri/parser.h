// The `uri_parser` operator: breaks a URI, a request target or a bare query
// ("?a=1") into its parts and merges them into `parse_to`. The gate
// `parser.uri.ecscompliant`, read for every entry, picks the key set.
//
// | input                              | gate | result / error                                   |
// | ws://localhost:8080/a/b?x=1&x=2    | off  | scheme ws, host localhost, port "8080", path     |
// |                                    |      | /a/b, query {x: [1, 2]}                           |
// | /a/b?x=1                           | off  | path /a/b, query {x: [1]}                         |
// | a/b                                | off  | the URL parser's error (relative reference)       |
// | ?x=1&y=2                           | any  | query {x: [1], y: [2]}                            |
// | ws://h:8080/i.html?q=1#top         | on   | url.original, url.domain h, url.scheme ws,        |
// |                                    |      | url.path /i.html, url.port 8080, url.fragment top,|
// |                                    |      | url.query q=1, url.extension html                 |
// | a map                              | any  | "type '%T' cannot be parsed as URI"               |
#pragma once

#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::uri {

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("uri_parser", "uri_parser");

  static cfgmap::FieldList<Config> Fields() { return {cfgmap::Field(",squash", &Config::parser, "ParserConfig")}; }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

class Parser final : public helper::ValueParser<Parser> {
 public:
  Result<entry::Value> Parse(const entry::Value& v) const;
};

// Adds "uri_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::uri
