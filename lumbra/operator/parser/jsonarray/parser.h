// The `json_array_parser` operator (only while the gate
// `logs.jsonParserArray` is on): reads a JSON array held as text. Without a
// `header` it writes the elements as a list; with one (comma-separated
// names) it writes a map from each name to the element at its position.
// Elements are flattened: null → empty, strings, booleans, numbers as
// integers (best effort: a fraction, exponent or overflow gives 0), objects
// as their compact JSON text; a nested array fails the entry.
//
// | header    | input                       | result / error                                   |
// |           | [1,"a",true,null,{"k": 2}]  | [1, "a", true, null, "{\"k\":2}"]                |
// | a,b,c     | the same                    | "wrong number of fields: expected 3, found 5"    |
// |           | [1.5] / [-7]                | [0] / [-7]                                       |
// |           | [[1]] / malformed / empty   | "failed to parse entry"                          |
// |           | {"k":1}                     | [] (not an array: no elements)                   |
// |           | a map                       | "type '%T' cannot be parsed as json array"       |
//
// Build error with the gate off: "json_array_parser operator disabled".
#pragma once

#include <string>
#include <vector>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::jsonarray {

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("json_array_parser", "json_array_parser");
  std::string header{};  // key `header`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field("header", &Config::header)
                .Doc("Column names separated by commas: the array becomes a map of them; empty, it stays a list.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

class Parser final : public helper::ValueParser<Parser> {
 public:
  Result<entry::Value> Parse(const entry::Value& v) const;

 private:
  friend struct Config;
  std::vector<std::string> names_;  // empty: the list form
};

// The converted elements of the array in `text`.
Result<entry::List> ParseElements(std::string_view text);

// Adds "json_array_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::jsonarray
