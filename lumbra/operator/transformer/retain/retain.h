// The `retain` transformer: keeps only the listed fields of the roots
// (body, attributes, resource) that the list names; other roots stay whole.
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::retain {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("retain", "retain");
  std::vector<entry::Field> fields{};  // key `fields`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, std::vector<entry::Field>>("fields", &Config::fields)
                .Doc("Fields kept; the other keys of the body, attributes or resource they lie in are removed.")
                .Required()};
  }

  // Errors: the base's, "retain: 'fields' is empty".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  Error Transform(entry::Entry& e) const;

 private:
  friend struct Config;
  std::vector<entry::Field> fields_;
  // A set flag: that root is filtered down to the listed fields.
  bool all_body_fields_ = false;
  bool all_attribute_fields_ = false;
  bool all_resource_fields_ = false;
};

void Register();

}  // namespace quarnel::transformer::retain
