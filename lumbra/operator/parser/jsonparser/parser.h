// The `json_parser` operator: reads a JSON object held as text in one field
// and merges its members into `parse_to` (the attributes by default).
//
// | input                       | parse_ints | result / error                               |
// | {"a":1,"b":"x"}             | off        | a = 1.0 (float), b = "x"                     |
// | {"a":1,"b":"x"}             | on         | a = 1 (integer), b = "x"                     |
// | {"a":1} x                   | off        | error (text after the value)                 |
// | {"a":1} x                   | on         | a = 1 (only the first value is read)         |
// | null                        | either     | empty map: nothing written                   |
// | [1] / "x" / 1               | either     | error: the top level must be an object       |
// | a map or bytes value        | either     | "type %T cannot be parsed as JSON"           |
//
// With `parse_ints` a number becomes an integer when its text is a base-10
// integer in range, else a float when it reads as one, else its text.
// Nesting is limited to kMaxDepth levels; deeper input fails the entry with
// "json nesting exceeds the maximum depth of 1000" instead of exhausting the
// stack.
#pragma once

#include <string>
#include <string_view>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::jsonparser {

inline constexpr int kMaxDepth = 1000;

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("json_parser", "json_parser");
  bool parse_ints = false;  // key `parse_ints`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field("parse_ints", &Config::parse_ints)
                .Doc("Keep integral numbers as 64-bit integers instead of floating-point numbers.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

class Parser final : public helper::ValueParser<Parser> {
 public:
  Result<entry::Value> Parse(const entry::Value& v) const;
  // Parse's map merged into dest, each member written in its place.
  Error ParseInto(const entry::Value& v, entry::Map& dest) const;

 private:
  friend struct Config;
  bool parse_ints_ = false;
};

// The object in `text` as a map; see the table above. Exposed for the
// benchmarks and the fuzz target.
Result<entry::Map> ParseObject(std::string_view text, bool parse_ints);

// Adds "json_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::jsonparser
