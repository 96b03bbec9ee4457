// The severity sub-parser: reads one field and sets the entry's severity
// number and text from a table built once out of a preset and the user's
// mapping (names, numbers, ranges and "2xx".."5xx" shorthands).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "lumbra/entry/field.h"

namespace quarnel::helper {

struct SeverityConfig {
  entry::Field parse_from{};                      // key `parse_from`; required
  std::string preset{};                           // key `preset`: "none", "otel", "aliases" or the default
  std::map<std::string, entry::Value> mapping{};  // key `mapping`
  bool overwrite_text = false;                    // key `overwrite_text`

  static cfgmap::FieldList<SeverityConfig> Fields() {
    return {cfgmap::Field("parse_from", &SeverityConfig::parse_from).Doc("Field that holds the severity.").Required(),
            cfgmap::Field("preset", &SeverityConfig::preset)
                .Doc("Built-in mapping to start from: none, otel or aliases; any other value, empty included, takes "
                     "the default mapping."),
            cfgmap::Field("mapping", &SeverityConfig::mapping)
                .Doc("Severity name (trace, debug, info, warn, error, fatal, or one of them with 2, 3 or 4 "
                     "appended: `info2`) or number (1 to 24), each with the values that mean it: one value, a list, "
                     "a range `{min: 900, max: 999}` (both ends included) or `2xx`, `3xx`, `4xx`, `5xx` (200 to "
                     "299 ...); the [severity_parser](#severity_parser) example shows each. A value matches whatever "
                     "its case, a "
                     "number by its decimal text. The values replace the preset's; a value listed under two "
                     "names takes the name that sorts later (`warn` over `error`). Any other name (`warning`, "
                     "`err`) gives its values severity 0 (unset)."),
            cfgmap::Field("overwrite_text", &SeverityConfig::overwrite_text)
                .Doc("Set the severity text to the severity's name instead of the value read.")};
  }
};

class SeverityParser {
 public:
  static Result<SeverityParser> Build(const SeverityConfig& cfg, const component::TelemetrySettings& settings);

  // Sets severity and severity text from the field; an unrecognised value
  // gives severity 0 with the raw text.
  Error Parse(entry::Entry& e) const;

  // The severity of a value and its text.
  Result<std::pair<entry::Severity, std::string>> Find(const entry::Value& v) const;

 private:
  entry::Field parse_from_;
  std::unordered_map<std::string, entry::Severity> mapping_;
  bool overwrite_text_ = false;
};

}  // namespace quarnel::helper
