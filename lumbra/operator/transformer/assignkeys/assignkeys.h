// The `assign_keys` transformer: turns the list at a field into a map whose
// keys are the configured names, in order. Registered only while the gate
// "logs.assignKeys" is on when Register runs.
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::assignkeys {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("assign_keys", "assign_keys");
  entry::Field field{};             // key `field`
  std::vector<std::string> keys{};  // key `keys`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("field", &Config::field)
                .Doc("Field holding a list, replaced by a map of keys to the list's values.")
                .Required(),
            cfgmap::Field<Config, std::vector<std::string>>("keys", &Config::keys)
                .Doc("Key names, in the order of the list's values; the lengths must agree.")
                .Required()};
  }

  // Errors: the base's, "assign_keys missing required field keys",
  // "invalid field type: %T".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  Error Transform(entry::Entry& e) const;
  // The i-th key paired with the i-th value; both of the same length.
  static entry::Map AssignKeys(const std::vector<std::string>& keys, entry::List values);

 private:
  friend struct Config;
  entry::Field field_;
  std::vector<std::string> keys_;
};

// Adds "assign_keys" to the registry when the gate is on.
void Register();

}  // namespace quarnel::transformer::assignkeys
