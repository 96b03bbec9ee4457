// The `remove` transformer: deletes one field, all attributes
// ("attributes") or the whole resource ("resource").
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::remove {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("remove", "remove");
  entry::RootableField field{};  // key `field`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::RootableField>("field", &Config::field)
                .Doc("Field removed, or attributes or resource for all of them.")
                .Required()};
  }

  // Errors: the base's, "remove: field is empty".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "remove: field does not exist: %s" for a path that leads nowhere; the
  // body and the two whole maps are removed even when absent.
  Error Transform(entry::Entry& e) const;

 private:
  friend struct Config;
  entry::RootableField field_;
};

void Register();

}  // namespace quarnel::transformer::remove
