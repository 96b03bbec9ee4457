// The `flatten` transformer: removes the map at a field and sets each of its
// keys beside it, one level up. Maps nested deeper than kMaxDepth levels are
// refused ("apply flatten: field %s is nested deeper than %d levels") so no
// later step walks an unbounded structure.
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::flatten {

inline constexpr int kMaxDepth = 1000;

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("flatten", "flatten");
  entry::Field field{};  // key `field`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("field", &Config::field)
                .Doc("Map whose keys move up into the map that holds it, replacing it.")
                .Required()};
  }

  // Errors: the base's, "invalid field type: %T".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "apply flatten: field %s does not exist on entry", "apply flatten:
  // field %s is not a map", "reset non-map field: %w", the depth refusal.
  Error Transform(entry::Entry& e) const;

 private:
  friend struct Config;
  entry::Field field_;
  entry::Field parent_;
};

// The number of nested map and list levels of v (0 for a scalar), counted
// without recursion and given up past `limit` (returns limit + 1).
int NestingDepth(const entry::Value& v, int limit);

void Register();

}  // namespace quarnel::transformer::flatten
