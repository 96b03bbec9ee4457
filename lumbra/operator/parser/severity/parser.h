// The `severity_parser` operator: sets the entry's severity number and text
// from the value at `parse_from` through a severity mapping (preset plus
// `mapping`); see lumbra/operator/helper/severity.h for the rules.
//
// | field value   | settings        | result / error                                     |
// | "warning"     | default preset  | severity Warn, text "warning"                      |
// | "warning"     | overwrite_text  | severity Warn, text "WARN"                         |
// | "unknown"     |                 | severity Default (undefined), text "unknown"       |
// | 1.5           |                 | "parse: type float64 cannot be a severity unless   |
// |               |                 |  it is a whole number"                             |
// | missing       |                 | "log entry does not have the expected parse_from   |
// |               |                 |  field"                                            |
//
// Build error without `parse_from`: "missing required field 'parse_from'".
#pragma once

#include <optional>
#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::severity {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("severity_parser", "severity_parser");
  helper::SeverityConfig severity{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field(",squash", &Config::severity, "SeverityConfig")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Parser final : public helper::InPlaceTransformer<Parser> {
 public:
  Error Parse(entry::Entry& e) const { return severity_->Parse(e); }
  static constexpr auto kStep = &Parser::Parse;

 private:
  friend struct Config;
  std::optional<helper::SeverityParser> severity_;
};

// Adds "severity_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::severity
