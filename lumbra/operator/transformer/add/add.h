// The `add` transformer: sets a field to a configured value, or to the
// result of an expression ("EXPR(" ... ")") evaluated for every entry.
#pragma once

#include <optional>

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::add {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("add", "add");
  entry::Field field{};                 // key `field`
  std::optional<entry::Value> value{};  // key `value`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("field", &Config::field)
                .Doc("Field that is set (`body`, `body.key`, `attributes.key` or `resource.key`).")
                .Required(),
            cfgmap::Field<Config, std::optional<entry::Value>>("value", &Config::value)
                .Doc("Value set: text, number, bool, map or list; a text EXPR(...) is an expression over the record.")};
  }

  // Errors: the base's, "failed to compile expression '%s': %w".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "evaluate value_expr: %w", "add: missing required field 'value'", or
  // the error of the set.
  Error Transform(entry::Entry& e) const;

 private:
  friend struct Config;
  entry::Field field_;
  std::optional<entry::Value> value_;
  std::optional<expr::Program> program_;
};

void Register();

}  // namespace quarnel::transformer::add
