// The `time_parser` operator: sets the entry's timestamp from a field with
// the time parser's rules (lumbra/operator/helper/time.h); the field stays.
//
// | settings                                  | field          | result / error                     |
// | layout %Y-%m-%d, parse_from body          | "2024-05-01"   | timestamp 2024-05-01 in the zone   |
// | layout_type native                        | a time value   | that time                          |
// | no parse_from                             |                | build: "missing required parameter |
// |                                           |                |  'parse_from'"                     |
// | layout %Y                                 | missing / junk | the time parser's error (on_error) |
#pragma once

#include <string>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::timeparser {

// The time keys of a fresh configuration: only `layout_type` is set.
helper::TimeParser DefaultTimeParser();

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("time_parser", "time_parser");
  helper::TimeParser time = DefaultTimeParser();

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field(",squash", &Config::time, "TimeParser")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
  bool IsZero() const { return time.IsZero(); }
};

class Parser final : public helper::InPlaceTransformer<Parser> {
 public:
  Error Parse(entry::Entry& e) const { return time_.Parse(e); }
  static constexpr auto kStep = &Parser::Parse;

 private:
  friend struct Config;
  helper::TimeParser time_;
};

// Adds "time_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::timeparser
