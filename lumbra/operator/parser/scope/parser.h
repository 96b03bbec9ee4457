// The `scope_name_parser` operator: sets the entry's instrumentation scope
// name from the text at `parse_from`; the field keeps its value.
//
// | field value | result / error                                                   |
// | "db"        | scope name db                                                    |
// | missing     | "log entry does not have the expected parse_from field"          |
// | a number    | "parse_from field does not contain a string"                     |
//
// A configuration without `parse_from` fails to build with "missing
// required field 'parse_from'".
#pragma once

#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::scope {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("scope_name_parser", "scope_name_parser");
  helper::ScopeNameParser scope{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field(",squash", &Config::scope, "ScopeNameParser")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Parser final : public helper::InPlaceTransformer<Parser> {
 public:
  Error Parse(entry::Entry& e) const { return scope_.Parse(e); }
  static constexpr auto kStep = &Parser::Parse;

 private:
  friend struct Config;
  helper::ScopeNameParser scope_;
};

// Adds "scope_name_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::scope
