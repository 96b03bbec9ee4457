// The `key_value_parser` operator: reads pairs such as `name=John age=30`
// and merges them into `parse_to`. Pairs are split at `pair_delimiter` (one
// space when empty) outside quotes, then each at the first `delimiter`;
// keys and values are trimmed of white space.
//
// | input                  | delimiters   | result / error                                     |
// | name=John age=30       | = and space  | name = John, age = 30                              |
// | msg="hello world"      | = and space  | msg = hello world                                  |
// | k=v=w                  | = and space  | k = v=w                                            |
// | a:1;b:2                | : and ;      | a = 1, b = 2                                       |
// | a = 1                  | = and space  | "cannot split \"a\" into 2 items, got 1 item(s); ..."|
// | a="x                   | = and space  | "failed to parse pairs from input: never reached   |
// |                        |              |  the end of a quoted value"                        |
// | (empty body)           |              | "parse from field body is empty"                   |
//
// A failing pair fails the whole entry: nothing is written.
// Build errors: "delimiter is a required parameter", "delimiter and
// pair_delimiter cannot be the same value".
#pragma once

#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::keyvalue {

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("key_value_parser", "key_value_parser");
  std::string delimiter{"="};    // key `delimiter`
  std::string pair_delimiter{};  // key `pair_delimiter`; one space when empty

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field("delimiter", &Config::delimiter).Doc("Text between a key and its value; not empty."),
            cfgmap::Field("pair_delimiter", &Config::pair_delimiter).Doc("Text between two pairs; empty: one space.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

class Parser final : public helper::ValueParser<Parser> {
 public:
  Result<entry::Value> Parse(const entry::Value& v) const;

 private:
  friend struct Config;
  std::string delimiter_;
  std::string pair_delimiter_;
};

// The pairs of `text` as a map (the inner step of Parse).
Result<entry::Map> ParsePairs(std::string_view text, std::string_view delimiter, std::string_view pair_delimiter);

// Adds "key_value_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::keyvalue
