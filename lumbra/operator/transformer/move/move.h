// The `move` transformer: takes the value away from `from` and sets it at `to`.
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::move {

struct Config final : operators::RecordBuilder<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("move", "move");
  entry::Field from{};  // key `from`
  entry::Field to{};    // key `to`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("from", &Config::from),
            cfgmap::Field<Config, entry::Field>("to", &Config::to)};
  }

  // Errors: the base's, "move: missing from field", "move: missing to field"
  // (both joined when both are missing).
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
  std::string ID() const override { return transformer.ID(); }
  void SetID(std::string id) override { transformer.SetID(std::move(id)); }
  std::string Type() const override { return transformer.type; }
};

class Transformer final : public helper::TransformerOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  Error Transform(entry::Entry& e) const;

 private:
  friend struct Config;
  entry::Field from_;
  entry::Field to_;
};

void Register();

}  // namespace quarnel::transformer::move
